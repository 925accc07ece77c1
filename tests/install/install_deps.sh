#!/usr/bin/env bash
# scripts/install-deps against stand-ins for dpkg-query, apt-get, id and sudo
# on a PATH of its own: what it installs, in which order, and what it says
# and returns where it cannot install.
#
#   install_deps.sh <scripts/install-deps> <scratch directory>
set -uo pipefail
script=$1 work=$2
rm -rf "$work" && mkdir -p "$work/bin" "$work/tools"
ln -s "$(command -v bash)" "$work/tools/bash"
ln -s "$(command -v env)" "$work/tools/env"
ln -s "$(type -P true)" "$work/tools/true"
log=$work/calls
# dpkg-query reports as installed exactly the packages listed in $work/installed.
cat > "$work/bin/dpkg-query" <<EOS
#!$(command -v bash)
while read -r p; do [[ \$p == "\${@: -1}" ]] && { printf installed; exit 0; }; done < "$work/installed"
exit 1
EOS
printf '#!%s\necho "apt-get $*" >> %s\n' "$(command -v bash)" "$log" > "$work/bin/apt-get"
printf '#!%s\necho "$FAKE_UID"\n' "$(command -v bash)" > "$work/bin/id"
# sudo logs its first word; -n (never ask) is taken off. With FAKE_SUDO=refuses
# it refuses everything, as for a user not in sudoers, in sudo's own words.
cat > "$work/sudo" <<EOS
#!$(command -v bash)
echo "sudo \$1" >> "$log"
[[ \$1 == -n ]] && shift
if [[ \$FAKE_SUDO == refuses ]]; then
  echo "Sorry, user \$FAKE_UID may not run sudo on this host." >&2
  exit 1
fi
exec "\$@"
EOS
chmod +x "$work"/bin/* "$work/sudo"

failures=0
# run <uid> <sudo: yes|no|refuses> <installed packages> <job> <expected status> <expected calls>
run() {
  local uid=$1 sudo=$2 installed=$3 job=$4 status=$5 calls=$6
  printf '%s\n' $installed > "$work/installed"
  rm -f "$log" "$work/bin/sudo"
  [[ $sudo != no ]] && ln -s "$work/sudo" "$work/bin/sudo"
  out=$(FAKE_UID=$uid FAKE_SUDO=$sudo PATH="$work/bin:$work/tools" bash "$script" $job 2>&1 </dev/null)
  local got=$?
  local made
  made=$(cat "$log" 2>/dev/null)
  if [[ $got != "$status" || $made != "$calls" ]]; then
    echo "FAILED: uid $uid, sudo $sudo, installed '$installed', job $job"
    echo "  status $got, expected $status; calls:"; echo "${made:-  (none)}" | sed 's/^/    /'
    echo "  expected:"; echo "${calls:-  (none)}" | sed 's/^/    /'
    echo "  said: $out"
    failures=$((failures + 1))
  fi
  said=$out
}
update='apt-get update -qq'
# Nothing missing: nothing run, whoever asks.
run 1000 no "cmake make g++ pkg-config libpng-dev libjpeg62-turbo-dev zlib1g-dev" build 0 ""
# Root: the list brought up to date first, then only what is missing.
run 0 no "make pkg-config" build 0 "$update
apt-get install -y -qq --no-install-recommends cmake g++ libpng-dev libjpeg62-turbo-dev zlib1g-dev"
# A user with sudo: asked first whether it would run without asking, then
# the same through sudo.
run 1000 yes "cmake make pkg-config libpng-dev libjpeg62-turbo-dev zlib1g-dev" build 0 "sudo -n
sudo env
$update
sudo env
apt-get install -y -qq --no-install-recommends g++"
# Neither: nothing run, the missing packages named, a failing status.
run 1000 no "cmake make g++ libpng-dev libjpeg62-turbo-dev zlib1g-dev" tests 1 ""
for p in pkg-config libgtest-dev libssl-dev libgif-dev python3 python3-pil; do
  [[ $said == *" $p"* ]] || { echo "FAILED: without root or sudo, $p not named: $said"; failures=$((failures + 1)); }
done
[[ $said == *"cmake"* ]] && { echo "FAILED: an installed package was named: $said"; failures=$((failures + 1)); }
# A user whom sudo refuses: only the question asked, then the command to run
# as root, not sudo's own words.
run 1000 refuses "cmake make pkg-config libpng-dev libjpeg62-turbo-dev zlib1g-dev" build 1 "sudo -n"
[[ $said == *"as root, run: apt-get update && apt-get install g++"* && $said != *Sorry* ]] ||
  { echo "FAILED: a refusing sudo did not give the root hint alone: $said"; failures=$((failures + 1)); }
# An unknown job: nothing run.
run 0 no "" nonsense 2 ""
exit $((failures != 0))
