# Sourced by the scripts that work on npm release pairs.
# npm_fetch WORK NAME VERSION: unpacks NAME@VERSION (once) into
# WORK/NAME-VERSION/package and prints that path.
npm_fetch() {
  local dir=$1/${2//[@\/]/_}-$3
  if [ ! -d "$dir/package" ]; then
    mkdir -p "$dir"
    local tgz
    tgz=$(cd "$dir" && npm pack --silent "$2@$3" | tail -n 1)
    tar xzf "$dir/$tgz" -C "$dir"
  fi
  echo "$dir/package"
}
