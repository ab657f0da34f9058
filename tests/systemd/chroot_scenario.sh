#!/bin/sh
# The package in a chroot without systemd, run in a private mount namespace (unshare -m), so the
# chroot's /proc and the stand-in below vanish with it: a process outside the chroot runs a program
# at one of the product's paths (a tmpfs over /usr/libexec, in this namespace only), the package is
# installed, the supervisor is started by hand in the chroot, and the package is removed.
# usage: chroot_scenario.sh ROOT DEB   (DEB: the package's path inside ROOT)
set -u
root=$1
deb=$2
export DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8

# Whether the process $1 has ended (gone, or a zombie waiting for this shell).
ended() {
    [ ! -e "/proc/$1" ] || [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" = Z ]
}
# Every process whose root is the chroot, killed (what a failed removal left).
end_chroot_processes() {
    own=$(stat -L -c '%d:%i' "$root")
    for dir in /proc/[0-9]*; do
        [ "$(stat -L -c '%d:%i' "$dir/root" 2>/dev/null)" = "$own" ] && kill -KILL "${dir#/proc/}" 2>/dev/null
    done
    return 0
}

mount -t proc proc "$root/proc" || exit 1
mount -t tmpfs tmpfs /usr/libexec || exit 1
mkdir /usr/libexec/ravaviza
cp /bin/sleep /usr/libexec/ravaviza/launchd
/usr/libexec/ravaviza/launchd 600 &
outside=$!

chroot "$root" apt-get install -y -q --no-install-recommends "$deb" 2>&1
echo "install: status $?"
[ -L "$root/etc/systemd/system/multi-user.target.wants/ravaviza-launchd.service" ] && echo "enabled: yes"

chroot "$root" /usr/libexec/ravaviza/launchd </dev/null >/dev/null 2>&1 &
inside=$!
i=0
while [ "$i" -lt 150 ] && ! chroot "$root" /usr/libexec/ravaviza/launchctl list >/dev/null 2>&1; do
    sleep 0.2
    i=$((i + 1))
done
echo "chroot supervisor: answers after $i checks"

chroot "$root" apt-get remove -y -q ravaviza 2>&1
echo "remove: status $?"
i=0
while [ "$i" -lt 50 ] && ! ended "$inside"; do
    sleep 0.2
    i=$((i + 1))
done
ended "$inside" && echo "chroot supervisor: ended"
ended "$outside" || echo "outside process: alive"

kill -KILL "$outside" 2>/dev/null
end_chroot_processes
umount -l "$root/proc"
exit 0
