#!/bin/bash
# vivid-vm.sh CMD [ARG...]
#
# The camera test stage's VM runner (scripts/test-cameras-vm.sh calls it; it can be used on
# its own too). Nothing here is installed on the host but QEMU, busybox-static and v4l-utils
# (without recommendations); the kernel package is only downloaded and unpacked.
#
# Runs CMD inside a throw-away QEMU guest that boots Debian's own distribution
# kernel (linux-image-amd64 from the Debian 12 archive) with the kernel's
# virtual V4L2 test driver `vivid` loaded, so CMD sees a real kernel V4L2
# capture device at /dev/video0.
#
# Inside the guest CMD runs chrooted into the HOST's root filesystem (shared
# read-only over virtio-9p), so host binaries and libraries just work, in the
# same working directory as on the host.  That directory is shared read-write
# (writes land on the host), /tmp, /run, /var/tmp are fresh tmpfs (host
# paths below them are visible only if they are the cwd or in
# VIVID_VM_SHARES), /dev, /proc, /sys are the guest's own, the guest clock is
# set from the host's.  CMD's stdout/stderr are streamed to this
# script's stdout/stderr; the script exits with CMD's exit code.
#
# Exit codes besides CMD's own: 124 = timed out, 125 = VM/setup failure.
#
# Environment knobs (all optional):
#   VIVID_VM_CACHE=~/.cache/vivid-vm    kernel + initramfs cache
#   VIVID_VM_TIMEOUT=900        seconds before the VM is killed (exit 124)
#   VIVID_VM_MEM=1024           guest RAM in MiB
#   VIVID_VM_CPUS=2             guest vCPUs
#   VIVID_VM_ACCEL=auto         auto | kvm | tcg   (auto: kvm only if /dev/kvm is
#                               usable *and* the host KVM is kvm_intel/kvm_amd)
#   VIVID_VM_VIVID_OPTS="..."   module options for vivid; default is one
#                               webcam-like capture-only device
#   VIVID_VM_SHARES="/a /b"     extra host dirs shared read-write at same path
#   VIVID_VM_RW_CWD=1           0 = don't share the cwd read-write (it is then
#                               only visible read-only through the root share)
#   VIVID_VM_OVERLAY=0          1 = guest root is an overlay (host root ro +
#                               tmpfs upper): every path writable, writes lost
#   VIVID_VM_VERBOSE=0          1 = show the guest console (kernel log) on stderr
#   VIVID_VM_KEEP_ENV=1         0 = don't forward the host environment
#   VIVID_VM_KERNEL_PKG=        e.g. linux-image-6.1.0-59-amd64 (default: the
#                               one linux-image-amd64 depends on)
#   VIVID_VM_EXTRA_MODULES=""   more in-tree modules to put in the initramfs
#                               (e.g. "vimc vim2m vicodec"); load them in CMD
#                               with `modprobe NAME`
#   VIVID_VM_LOOPBACK=0         1 = also build v4l2loopback (Debian's
#                               v4l2loopback-dkms source + linux-headers, both
#                               only downloaded) into the initramfs, for an
#                               MJPEG (or any format) device fed from user
#                               space: `modprobe v4l2loopback exclusive_caps=1`
#   VIVID_VM_TCG_CPU=max        -cpu model when running without KVM
#   VIVID_VM_TIMING=0           1 = print the VM wall time on stderr
#
# Inside the guest: modprobe/rmmod/insmod/lsmod/modinfo are busybox wrappers
# (first in PATH) working on the guest kernel's modules, so CMD can e.g.
# `rmmod vivid; modprobe vivid n_devs=2 ...`.  $VIVID_VM=1 is set.  CMD's
# stdin is /dev/null, it runs as root, and the host env is forwarded.
#
# Needs: root, Debian 12 (apt), /dev/kvm is used only if it is a real
# kvm_intel/kvm_amd (a nested "kvm_pvm" host can't run a stock kernel).
set -u
set -o pipefail

ME=vivid-vm
CACHE=${VIVID_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vivid-vm}
TIMEOUT=${VIVID_VM_TIMEOUT:-900}
MEM=${VIVID_VM_MEM:-1024}
CPUS=${VIVID_VM_CPUS:-2}
ACCEL=${VIVID_VM_ACCEL:-auto}
VIVID_OPTS=${VIVID_VM_VIVID_OPTS:-n_devs=1 node_types=0x1 num_inputs=1 input_types=0x0}
SHARES=${VIVID_VM_SHARES:-}
RW_CWD=${VIVID_VM_RW_CWD:-1}
OVERLAY=${VIVID_VM_OVERLAY:-0}
VERBOSE=${VIVID_VM_VERBOSE:-0}
KEEP_ENV=${VIVID_VM_KEEP_ENV:-1}
MSIZE=512000

log() { echo "$ME: $*" >&2; }
die() { log "ERROR: $*"; exit 125; }

[ $# -ge 1 ] || { echo "usage: $0 CMD [ARG...]" >&2; exit 125; }
[ "$(id -u)" = 0 ] || die "must run as root (apt, 9p passthrough)"

mkdir -p "$CACHE" || die "cannot create $CACHE"

# ---------------------------------------------------------------- packages --
apt_updated=0
apt_update_once() {
    [ $apt_updated = 1 ] && return 0
    log "apt-get update"
    apt-get update -qq >"$CACHE/apt.log" 2>&1 || { tail "$CACHE/apt.log" >&2; die "apt-get update failed"; }
    apt_updated=1
}
need_pkgs=()
command -v qemu-system-x86_64 >/dev/null || need_pkgs+=(qemu-system-x86)
[ -x /bin/busybox ] && /bin/busybox --list 2>/dev/null | grep -x depmod >/dev/null \
    && ! ldd /bin/busybox >/dev/null 2>&1 || need_pkgs+=(busybox-static)
command -v v4l2-ctl >/dev/null || need_pkgs+=(v4l-utils)
command -v xz >/dev/null || need_pkgs+=(xz-utils)
if [ ${#need_pkgs[@]} -gt 0 ]; then
    log "installing ${need_pkgs[*]}"
    (
        exec 9>"$CACHE/.apt.lock"; flock 9
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${need_pkgs[@]}" >"$CACHE/apt.log" 2>&1 ||
        { apt_update_once; DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
            --no-install-recommends "${need_pkgs[@]}" >>"$CACHE/apt.log" 2>&1; }
    ) || { tail -20 "$CACHE/apt.log" >&2; die "apt-get install ${need_pkgs[*]} failed"; }
fi
BUSYBOX=/bin/busybox

# ------------------------------------------------------------------ kernel --
# The distro kernel package is only downloaded and unpacked into the cache:
# installing it on the host would run initramfs-tools/grub hooks and pull in
# udev (which upgrades systemd) - none of which the VM needs.
exec 8>"$CACHE/.build.lock"; flock 8        # serialise cache building
KPKG=${VIVID_VM_KERNEL_PKG:-}
if [ -z "$KPKG" ]; then
    if [ -f "$CACHE/kernel-pkg" ]; then
        KPKG=$(cat "$CACHE/kernel-pkg")
    else
        KPKG=$(apt-cache depends linux-image-amd64 2>/dev/null |
               awk '/Depends: linux-image-[0-9]/{print $2; exit}')
        if [ -z "$KPKG" ]; then
            apt_update_once
            KPKG=$(apt-cache depends linux-image-amd64 2>/dev/null |
                   awk '/Depends: linux-image-[0-9]/{print $2; exit}')
        fi
        [ -n "$KPKG" ] || die "cannot resolve linux-image-amd64"
        echo "$KPKG" > "$CACHE/kernel-pkg"
    fi
fi
KVER=${KPKG#linux-image-}
KROOT=$CACHE/kernel-$KVER
VMLINUX=$CACHE/vmlinux-$KVER
if [ ! -f "$KROOT/.done" ]; then
    log "fetching $KPKG (download + unpack, not installed on the host)"
    rm -rf "$KROOT" "$CACHE/dl"; mkdir -p "$CACHE/dl"
    ( cd "$CACHE/dl" && apt-get download -qq "$KPKG" 2>/dev/null ) ||
    { apt_update_once; ( cd "$CACHE/dl" && apt-get download -qq "$KPKG" 2>/dev/null ); } ||
        die "apt-get download $KPKG failed"
    dpkg-deb -x "$CACHE"/dl/"$KPKG"_*.deb "$KROOT" || die "dpkg-deb -x failed"
    rm -rf "$CACHE/dl"
    "$BUSYBOX" depmod -b "$KROOT" "$KVER" || die "depmod failed"
    touch "$KROOT/.done"
fi
if [ ! -s "$VMLINUX" ]; then
    # Boot the uncompressed ELF through its PVH entry point: skips the
    # bzImage decompressor (~3 s under TCG, minutes under nested PVM KVM).
    BZ=$KROOT/boot/vmlinuz-$KVER
    off=$(LC_ALL=C grep -abo $'\xfd7zXZ' "$BZ" | head -1 | cut -d: -f1)
    [ -n "$off" ] && tail -c +$((off + 1)) "$BZ" | xz -dc > "$VMLINUX.tmp" 2>/dev/null
    if [ -s "$VMLINUX.tmp" ] && [ "$(head -c 4 "$VMLINUX.tmp" | tail -c 3)" = ELF ]; then
        mv "$VMLINUX.tmp" "$VMLINUX"
    else
        rm -f "$VMLINUX.tmp"; log "could not extract vmlinux, booting the bzImage"
        cp "$BZ" "$VMLINUX"
    fi
fi

# ------------------------------------------------- optional: v4l2loopback --
LOOPBACK_KO=
if [ "${VIVID_VM_LOOPBACK:-0}" = 1 ]; then
    LB=$CACHE/v4l2loopback-$KVER
    if [ ! -s "$LB/v4l2loopback.ko" ]; then
        log "building v4l2loopback for $KVER"
        for c in make gcc; do command -v $c >/dev/null ||
            { DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $c \
                >"$CACHE/apt.log" 2>&1 || die "cannot install $c"; }; done
        rm -rf "$LB"; mkdir -p "$LB/dl" "$LB/root"
        KFLAVOUR=${KVER##*-}; KCOMMON=${KVER%-*}-common; KBUILD=linux-kbuild-${KVER%%.*}.$(echo "$KVER" | cut -d. -f2)
        ( cd "$LB/dl" && apt-get download -qq "linux-headers-$KVER" "linux-headers-$KCOMMON" \
              "$KBUILD" v4l2loopback-dkms 2>/dev/null ) || die "download of headers/v4l2loopback failed"
        for d in "$LB"/dl/*.deb; do dpkg-deb -x "$d" "$LB/root" || die "dpkg-deb -x $d"; done
        H=$LB/root/usr/src/linux-headers-$KVER
        echo "include $LB/root/usr/src/linux-headers-$KCOMMON/Makefile" > "$H/Makefile"
        SRC=$(ls -d "$LB"/root/usr/src/v4l2loopback-* | head -1)
        make -s -C "$H" M="$SRC" modules >"$LB/build.log" 2>&1 ||
            { tail -20 "$LB/build.log" >&2; die "v4l2loopback build failed"; }
        cp "$SRC/v4l2loopback.ko" "$LB/v4l2loopback.ko"
        rm -rf "$LB/dl" "$LB/root"
    fi
    LOOPBACK_KO=$LB/v4l2loopback.ko
fi

# --------------------------------------------------------------- initramfs --
MODULES="vivid virtio_pci 9pnet_virtio 9p virtio_console overlay ${VIVID_VM_EXTRA_MODULES:-}"
INIT_SCRIPT=$(cat <<'INIT_EOF'
#!/bin/busybox sh
# vivid-vm guest init (PID 1, busybox)
/bin/busybox --install -s /bin
export PATH=/bin
mount -t devtmpfs devtmpfs /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
exec </dev/null >/dev/ttyS0 2>&1
echo 1 > /proc/sys/kernel/printk
T0=$(cut -d' ' -f1 /proc/uptime)
say() { echo "vivid-vm[$(cut -d' ' -f1 /proc/uptime)]: $*"; }
finish() {
    rc=$1
    [ -d /ctl/. ] && [ -w /ctl ] && echo "$rc" > /ctl/rc
    say "EXIT=$rc"
    sync
    for m in $(awk '{print $2}' /proc/mounts | sort -r); do
        case $m in /newroot*) umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null ;; esac
    done
    umount /ctl 2>/dev/null
    sync
    # with -no-reboot a reboot makes qemu exit; works with and without ACPI
    reboot -f
    sleep 10
}
fatal() { say "FATAL: $*"; finish 125; }
for m in virtio_pci 9pnet_virtio 9p virtio_console; do modprobe $m || fatal "modprobe $m"; done
dbg() { :; }
O9P=trans=virtio,version=9p2000.L,msize=__MSIZE__
i=0
until mount -t 9p -o $O9P,cache=mmap vmctl /ctl 2>/dev/null; do
    i=$((i+1)); [ $i -gt 50 ] && fatal "cannot mount control share"; sleep 0.1
done
. /ctl/config
[ "$DEBUG" = 1 ] && dbg() { say "$@"; }
dbg "modules loaded, ctl mounted"
modprobe vivid $VIVID_OPTS || fatal "modprobe vivid $VIVID_OPTS"
if [ "$OVERLAY" = 1 ]; then
    modprobe overlay || fatal "modprobe overlay"
    mkdir -p /lower /rw
    mount -t 9p -o $O9P,ro,cache=loose hostroot /lower || fatal "mount hostroot"
    mount -t tmpfs -o mode=755 tmpfs /rw && mkdir -p /rw/upper /rw/work
    mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work overlay /newroot ||
        fatal "mount overlay"
else
    mount -t 9p -o $O9P,ro,cache=loose hostroot /newroot || fatal "mount hostroot"
fi
R=/newroot
dbg "vivid loaded, root mounted"
mount -t devtmpfs devtmpfs $R/dev || fatal "mount /dev"
mkdir -p $R/dev/pts $R/dev/shm 2>/dev/null
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts $R/dev/pts
mount -t tmpfs -o mode=1777 tmpfs $R/dev/shm
mount -t proc proc $R/proc || fatal "mount /proc"
mount -t sysfs sysfs $R/sys || fatal "mount /sys"
for d in /tmp /var/tmp; do mount -t tmpfs -o mode=1777 tmpfs $R$d 2>/dev/null; done
mount -t tmpfs -o mode=755 tmpfs $R/run 2>/dev/null
mkdir -p $R/run/vivid-vm && mount --bind /ctl $R/run/vivid-vm || fatal "bind /ctl"
# module tools for CMD (rmmod / modprobe vivid with other options): they run
# chrooted into this initramfs, which has the guest kernel's modules
mkdir -p $R/run/vivid-vm.initrd $R/run/vivid-vm.bin
mount --bind / $R/run/vivid-vm.initrd
mount -t proc proc $R/run/vivid-vm.initrd/proc
mount -t sysfs sysfs $R/run/vivid-vm.initrd/sys
for t in modprobe modinfo depmod; do
    printf '#!/bin/sh\nexec /usr/sbin/chroot /run/vivid-vm.initrd /bin/busybox %s "$@"\n' $t > $R/run/vivid-vm.bin/$t
done
for t in insmod rmmod lsmod; do   # these take host paths / need no module tree
    printf '#!/bin/sh\nexec /run/vivid-vm.initrd/bin/busybox %s "$@"\n' $t > $R/run/vivid-vm.bin/$t
done
chmod 755 $R/run/vivid-vm.bin/*
# read-write host shares, "tag path" per line, parents first
while read -r tag path; do
    [ -n "$tag" ] || continue
    mkdir -p "$R$path" 2>/dev/null
    mount -t 9p -o $O9P,cache=mmap "$tag" "$R$path" || fatal "mount share $path"
done < /ctl/shares
dbg "shares mounted"
# guest clock := host clock (+ a little, so that files stamped by the host
# through 9p are never "in the future" for make & co); the RTC has 1 s steps
u0=$(cut -d' ' -f1 /proc/uptime)
: > /ctl/.clock
ht=$(chroot $R /usr/bin/stat -c %.9Y /run/vivid-vm/.clock 2>/dev/null)
u1=$(cut -d' ' -f1 /proc/uptime)
[ -n "$ht" ] && chroot $R /usr/bin/date -s "@$(awk "BEGIN{printf \"%.6f\", $ht + 2 * ($u1 - $u0) + 0.02}")" >/dev/null
rm -f /ctl/.clock
chmod 0666 /dev/video* /dev/media* /dev/v4l-* /dev/vbi* /dev/radio* /dev/swradio* 2>/dev/null
ip link set lo up 2>/dev/null
hostname vivid-vm
# virtio-serial ports named "out" / "err" carry CMD's stdout / stderr
OUT=; ERR=; i=0
while [ -z "$OUT" ] || [ -z "$ERR" ]; do
    for p in /sys/class/virtio-ports/*; do
        [ -f "$p/name" ] || continue
        case $(cat "$p/name") in
            out) OUT=/dev/${p##*/} ;; err) ERR=/dev/${p##*/} ;;
        esac
    done
    i=$((i+1)); [ $i -gt 100 ] && fatal "virtio ports not found"
    [ -n "$OUT" ] && [ -n "$ERR" ] || sleep 0.05
done
say "guest ready in ${T0}s+ (boot) -> $(cut -d' ' -f1 /proc/uptime)s, running command"
chroot $R /bin/bash /run/vivid-vm/cmd.sh </dev/null >"$OUT" 2>"$ERR"
finish $?
INIT_EOF
)
INIT_SCRIPT=${INIT_SCRIPT//__MSIZE__/$MSIZE}
BB_VER=$("$BUSYBOX" 2>&1 | head -1)
KEY=$( { printf '%s\n' "$KVER" "$MODULES" "$BB_VER" "$LOOPBACK_KO"; cat "$0"; } | sha256sum | cut -c1-16)
INITRD=$CACHE/initrd-$KVER-$KEY.cpio
find "$CACHE" -maxdepth 1 -name 'initrd-*.cpio' -mtime +14 -delete 2>/dev/null
[ -s "$INITRD" ] && touch "$INITRD"
if [ ! -s "$INITRD" ]; then
    log "building initramfs $INITRD"
    B=$(mktemp -d "$CACHE/initrd-build.XXXXXX") || die "mktemp"
    mkdir -p "$B"/{bin,dev,proc,sys,newroot,ctl,lib/modules/$KVER}
    cp "$BUSYBOX" "$B/bin/busybox"
    printf '%s\n' "$INIT_SCRIPT" > "$B/init"; chmod 755 "$B/init"
    MD=$KROOT/lib/modules/$KVER
    modfiles=()
    for m in $MODULES; do    # the module and everything it depends on
        line=$(grep -E "/${m//[-_]/[-_]}\.ko(\.[gx]z|\.zst)?:" "$MD/modules.dep") ||
            { rm -rf "$B"; die "module $m is not in $KPKG"; }
        modfiles+=($(echo "$line" | tr ' ' '\n' | sed 's/:$//'))
    done
    printf '%s\n' "${modfiles[@]}" | sort -u | while read -r f; do
        mkdir -p "$B/lib/modules/$KVER/$(dirname "$f")" &&
        cp "$MD/$f" "$B/lib/modules/$KVER/$f" || exit 1
    done || { rm -rf "$B"; die "copying modules failed"; }
    cp "$MD/modules.builtin" "$MD/modules.order" "$B/lib/modules/$KVER/"
    if [ -n "$LOOPBACK_KO" ]; then   # needs only videodev, which vivid pulls in
        mkdir -p "$B/lib/modules/$KVER/extra" && cp "$LOOPBACK_KO" "$B/lib/modules/$KVER/extra/"
    fi
    "$BUSYBOX" depmod -b "$B" "$KVER" || die "depmod (initramfs) failed"
    ( cd "$B" && find . | LC_ALL=C sort | "$BUSYBOX" cpio -o -H newc -R 0:0 ) \
        > "$INITRD.tmp" 2>/dev/null || die "cpio failed"
    mv "$INITRD.tmp" "$INITRD"
    rm -rf "$B"
fi
flock -u 8; exec 8>&-

# -------------------------------------------------------------- accelerator --
if [ "$ACCEL" = auto ]; then
    ACCEL=tcg
    if [ -r /dev/kvm ] && [ -w /dev/kvm ] &&
       { [ -d /sys/module/kvm_intel ] || [ -d /sys/module/kvm_amd ]; }; then
        ACCEL=kvm
    fi
fi
case $ACCEL in
    kvm) ACCEL_ARGS=(-accel kvm -cpu host) ;;
    tcg) ACCEL_ARGS=(-accel tcg,thread=multi -cpu ${VIVID_VM_TCG_CPU:-max}) ;;
    *) die "VIVID_VM_ACCEL must be auto, kvm or tcg" ;;
esac

# ----------------------------------------------------------------- the run --
for d in "${TMPDIR:-/tmp}"/vivid-vm-run.*; do   # left behind by a SIGKILLed run
    [ -f "$d/owner" ] && ! kill -0 "$(cat "$d/owner")" 2>/dev/null && rm -rf "$d"
done
RUN=$(mktemp -d "${TMPDIR:-/tmp}/vivid-vm-run.XXXXXX") || die "mktemp"
echo $$ > "$RUN/owner"
QPID=; OUTPID=; ERRPID=; CONPID=
cleanup() {
    local p
    for p in $QPID; do kill -TERM "$p" 2>/dev/null; done
    for p in $QPID; do wait "$p" 2>/dev/null; done
    for p in $OUTPID $ERRPID $CONPID; do kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    rm -rf "$RUN"
}
trap cleanup EXIT
trap 'log "interrupted"; exit 130' INT
trap 'log "terminated"; exit 143' TERM HUP

CWD=$(pwd -P)
{
    echo "VIVID_OPTS='$VIVID_OPTS'"
    echo "OVERLAY='$OVERLAY'"
    echo "DEBUG='${VIVID_VM_DEBUG:-0}'"
} > "$RUN/config"
# shares: the cwd (unless it is / or disabled) and VIVID_VM_SHARES
SHARE_ARGS=(); : > "$RUN/shares"; n=0
share_list=()
[ "$RW_CWD" = 1 ] && [ "$CWD" != / ] && share_list+=("$CWD")
for s in $SHARES; do
    s=$(cd "$s" 2>/dev/null && pwd -P) || die "share $s: no such directory"
    [ "$s" != / ] || die "refusing to share / read-write"
    share_list+=("$s")
done
if [ ${#share_list[@]} -gt 0 ]; then
    while read -r s; do
        [ -n "$s" ] || continue
        n=$((n + 1))
        SHARE_ARGS+=(-virtfs "local,path=$s,mount_tag=rw$n,security_model=none,multidevs=remap")
        echo "rw$n $s" >> "$RUN/shares"
    done < <(printf '%s\n' "${share_list[@]}" | awk '{print gsub("/","/"), $0}' |
             sort -n -k1,1 -s | cut -d' ' -f2- | awk '!seen[$0]++')
fi
{
    echo '#!/bin/bash'
    if [ "$KEEP_ENV" = 1 ]; then
        export -p | grep -vE '^declare -[a-zA-Z-]* (BASHOPTS|SHELLOPTS|BASH_[A-Z_]*|PWD|OLDPWD|SHLVL|_|VIVID_VM_[A-Z_]*)(=|$)'
    else
        echo 'export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root'
    fi
    echo 'export VIVID_VM=1'
    echo 'export PATH="/run/vivid-vm.bin:$PATH"'
    echo '[ -n "${TMPDIR:-}" ] && mkdir -p "$TMPDIR" 2>/dev/null'
    printf 'cd -- %q || exit 125\n' "$CWD"
    printf 'exec'; printf ' %q' "$@"; printf '\n'
} > "$RUN/cmd.sh"

mkfifo "$RUN/out.fifo" "$RUN/err.fifo" || die "mkfifo"
# setpriv --pdeathsig: helpers and qemu die with this script even on SIGKILL
PDS=(setpriv --pdeathsig KILL)
"${PDS[@]}" cat "$RUN/out.fifo" & OUTPID=$!
"${PDS[@]}" cat "$RUN/err.fifo" >&2 & ERRPID=$!
if [ "$VERBOSE" = 1 ]; then
    mkfifo "$RUN/con.fifo"
    "${PDS[@]}" tee "$RUN/console.log" < "$RUN/con.fifo" >&2 & CONPID=$!
    CONSOLE=$RUN/con.fifo
else
    CONSOLE=$RUN/console.log
fi

APPEND="console=ttyS0 quiet loglevel=1 panic=-1 8250.nr_uarts=1 mitigations=off random.trust_cpu=on cryptomgr.notests pci=noacpi ${VIVID_VM_APPEND_EXTRA:-}"
[ "$ACCEL" = tcg ] && APPEND="$APPEND tsc=unstable"
QEMU=(qemu-system-x86_64 -nodefaults -no-user-config -display none -no-reboot
    "${ACCEL_ARGS[@]}" -m "$MEM" -smp "$CPUS"
    -kernel "$VMLINUX" -initrd "$INITRD" -append "$APPEND"
    -chardev "file,id=con,path=$CONSOLE" -serial chardev:con
    -monitor none
    -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap"
    -virtfs "local,path=$RUN,mount_tag=vmctl,security_model=none"
    "${SHARE_ARGS[@]}"
    -device virtio-serial-pci,id=vser
    -chardev "file,id=out,path=$RUN/out.fifo" -device virtserialport,bus=vser.0,chardev=out,name=out
    -chardev "file,id=err,path=$RUN/err.fifo" -device virtserialport,bus=vser.0,chardev=err,name=err
)
T_START=$(date +%s.%N)
"${PDS[@]}" timeout -k 5 "$TIMEOUT" "${PDS[@]}" "${QEMU[@]}" </dev/null >"$RUN/qemu.log" 2>&1 &
QPID=$!
wait "$QPID"; qrc=$?
QPID=
# the readers end at EOF once qemu has closed the fifos; if qemu died before
# opening them they would block forever, so give them a grace period only
for i in $(seq 50); do
    kill -0 $OUTPID $ERRPID $CONPID 2>/dev/null || break; sleep 0.1
done
for p in $OUTPID $ERRPID $CONPID; do kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
OUTPID=; ERRPID=; CONPID=
T_END=$(date +%s.%N)

if [ -s "$RUN/rc" ]; then
    rc=$(cat "$RUN/rc")
elif rc=$(grep -ao 'EXIT=[0-9]*' "$RUN/console.log" 2>/dev/null | tail -1 | cut -d= -f2) && [ -n "$rc" ]; then
    :
elif [ $qrc = 124 ]; then
    log "timed out after ${TIMEOUT}s"; rc=124
else
    log "VM failed (qemu exit $qrc); qemu log / console tail:"
    tail -20 "$RUN/qemu.log" >&2
    [ "$VERBOSE" = 1 ] || tail -30 "$RUN/console.log" 2>/dev/null >&2
    rc=125
fi
[ "${VIVID_VM_TIMING:-0}" = 1 ] &&
    log "accel=$ACCEL wall=$(awk "BEGIN{printf \"%.2f\", $T_END - $T_START}")s rc=$rc"
exit "$rc"
