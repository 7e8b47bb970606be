# Sourced by the Quick start scripts (demo.sh, test.sh, install_deps.sh):
# `step TEXT` prints one line, "[M:SS] TEXT", M:SS being the time since the
# first of them started, so that a script run by another keeps one clock.
# Plain lines only, never a status line redrawn in place: the output reads
# the same in a terminal, a log file and CI.
if [ -z "${QEV_PROGRESS_START:-}" ]; then
  QEV_PROGRESS_START=$(date +%s)
  export QEV_PROGRESS_START
fi
step() {
  local elapsed=$(($(date +%s) - QEV_PROGRESS_START))
  printf '[%d:%02d] %s\n' $((elapsed / 60)) $((elapsed % 60)) "$*"
}
