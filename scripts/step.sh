# Sourced by the test scripts.
# step NAME COMMAND [ARGUMENT...]: runs the command between two lines that
# name the step, the second with its time.
step() {
  local name="$1" start="$SECONDS"
  shift
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}
