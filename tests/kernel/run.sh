#!/usr/bin/env bash
# Runs the Linux-backend tests (test_kernel, built from tests/kernel/*.cpp)
# inside a throw-away VM on Debian's own kernel: QEMU in software emulation,
# an initramfs of busybox, the kernel modules the devices need and the test
# program with its libraries. Attached: NVMe controllers (one namespace; two
# namespaces; only NSID 2, of 4 KiB blocks; one in an NVMe subsystem, which
# the kernel shows through native multipath), and an xHCI controller with
# bulk-only USB disks on ports 2 and 3 (a sparse 3 TiB one) of a hub on its
# port 1 (USB 2 side) and a UAS disk on its port 2 (SuperSpeed side); the
# scsi_debug module without disks, for tests that attach and remove disks.
# The VM has no network.
#
# Exit status: 0 when the tests passed or could not run here (then a
# "kernel tests skipped: ..." line says why; QD_KERNEL_TESTS=require turns
# that into a failure), non-zero when they failed or the VM never reached
# them (a boot that never starts the test program says why and is tried
# once more).
#
# Environment: QD_KERNEL_DIR (work folder, default build/kernel),
# QD_KERNEL_PACKAGE (kernel package, default what linux-image-amd64 depends
# on), QD_KERNEL_ACCEL (default tcg), QD_KERNEL_TIMEOUT (seconds per boot,
# default 600), QD_JOBS, QD_KERNEL_FILTER (a --gtest_filter for the VM run).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=${QD_KERNEL_DIR:-$repo/build/kernel}
jobs=${QD_JOBS:-$(nproc)}
accel=${QD_KERNEL_ACCEL:-tcg}
vm_timeout=${QD_KERNEL_TIMEOUT:-600}

skip() {
  echo "kernel tests skipped: $*"
  if [ "${QD_KERNEL_TESTS:-}" = "require" ]; then exit 1; fi
  exit 0
}

# --- What the VM needs on the host ------------------------------------------
qemu=$(command -v qemu-system-x86_64 || true)
[ -n "$qemu" ] || skip "qemu-system-x86_64 not installed (Debian package qemu-system-x86)"
"$qemu" -version >/dev/null 2>&1 || skip "qemu-system-x86_64 does not start"
busybox=/bin/busybox
# grep reads all its input (no -q): with pipefail, a writer cut off by an
# early exit would fail the pipe and skip the tests on a loaded machine.
if ! [ -x "$busybox" ] || ! "$busybox" --list 2>/dev/null | grep -x mke2fs >/dev/null ||
   LC_ALL=C ldd "$busybox" 2>&1 | grep '=>' >/dev/null; then
  skip "no static busybox at /bin/busybox (Debian package busybox-static)"
fi
command -v cpio >/dev/null || skip "cpio not installed"

# --- The kernel: Debian's package, unpacked into a cache, never installed -----
pkg=${QD_KERNEL_PACKAGE:-$(apt-cache depends linux-image-amd64 2>/dev/null |
  awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')}
[ -n "$pkg" ] || skip "no Debian kernel package known to apt (linux-image-amd64)"
cache=$work/cache/$pkg
if ! [ -f "$cache/.unpacked" ]; then
  rm -rf "$cache" && mkdir -p "$cache/deb"
  if ! (cd "$cache/deb" && apt-get download -q "$pkg" >"$cache/download.log" 2>&1); then
    sed 's/^/  /' "$cache/download.log"
    skip "cannot download $pkg"
  fi
  dpkg-deb -x "$cache"/deb/*.deb "$cache/root"
  rm -rf "$cache/deb"
  touch "$cache/.unpacked"
fi
kver=$(basename "$(ls -d "$cache"/root/lib/modules/*/ | head -n1)")
vmlinuz=$cache/root/boot/vmlinuz-$kver
moddir=$cache/root/lib/modules/$kver
[ -f "$vmlinuz" ] || { echo "kernel tests: $pkg holds no /boot/vmlinuz-$kver"; exit 1; }

# --- The test program, without sanitizers, in its own build folder ------------
build=$work/build
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQD_SANITIZE=OFF -DQD_WERROR=ON -DQD_BUILD_BENCH=OFF -DQD_BUILD_KERNEL_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs" --target test_kernel
program=$build/tests/test_kernel

# --- The initramfs --------------------------------------------------------------
stage=$work/initramfs
rm -rf "$stage"
mkdir -p "$stage"/{bin,sbin,dev,proc,sys,tmp,mnt,run,modules}
cp "$busybox" "$stage/bin/busybox"
for applet in sh mount umount insmod mke2fs mkswap swapon swapoff poweroff sleep cat ls echo dmesg test; do
  ln -sf busybox "$stage/bin/$applet"
done
# The program and every shared library it loads, at their own paths; the
# disk preparer's tools where the host has them (Debian packages fdisk and
# ntfs-3g), with theirs (without them its tests skip). One cp for them all.
cp "$program" "$stage/test_kernel"
tools=()
for tool in /usr/sbin/sfdisk /usr/sbin/mkfs.ntfs; do
  if [ -x "$tool" ]; then tools+=("$tool"); fi
done
libs=$(LC_ALL=C ldd "$program" "${tools[@]}" |
  awk '/=> \// { l = $3 } /^[[:space:]]*\/[^ ]+ \(/ { l = $1 } l != "" && !seen[l]++ { print l } { l = "" }')
mapfile -t libs <<<"$libs"
cp -L --parents "${tools[@]}" "${libs[@]}" "$stage"

# Modules with their dependencies, in an order insmod can load them. The
# package lists thousands of modules: their names are taken with the shell's
# own string operations, as a program started per module costs minutes on a
# loaded host; only the few modules loaded start a program (grep for their
# dependencies, cp).
declare -A modfile=() builtin=() loaded=()
while IFS= read -r f; do
  n=${f##*/}; n=${n%.ko}; modfile[${n//-/_}]=$f
done < <(find "$moddir/kernel" -name '*.ko')
if [ -f "$moddir/modules.builtin" ]; then
  while IFS= read -r f; do
    n=${f##*/}; n=${n%.ko}; builtin[${n//-/_}]=1
  done <"$moddir/modules.builtin"
fi
order=()
add_module() {
  local name=${1//-/_}
  [ -n "${loaded[$name]:-}" ] && return 0
  [ -n "${builtin[$name]:-}" ] && return 0
  local f=${modfile[$name]:-}
  [ -n "$f" ] || { echo "kernel tests: module $1 not in $pkg"; exit 1; }
  loaded[$name]=1
  # The module's information strings end with a NUL byte each.
  local info deps=""
  while IFS= read -r -d '' info; do deps=${info#depends=}; done < <(grep -a -z '^depends=' "$f" || true)
  for d in ${deps//,/ }; do add_module "$d"; done
  cp "$f" "$stage/modules/$name.ko"
  order+=("$name")
}
# crc32c_generic: ext4's checksum (a soft dependency insmod does not follow);
# hid_generic: the driver that binds a uhid device and gives it its hidraw node.
# scsi_debug: the kernel's own simulated SCSI disks, loaded with no host; a
# test adds disks through its add_host control, each host with a store of
# its own (per_host_store) that starts with a partition table of one
# partition (num_parts), and pulls them by deleting their SCSI devices.
for m in crc32c_generic nvme xhci_pci usb_storage uas sd_mod sg uhid hid_generic ext4 loop scsi_debug; do
  add_module "$m"
done
printf '%s\n' "${order[@]}" >"$stage/modules/order"
echo "add_host=0 dev_size_mb=4 per_host_store=1 num_parts=1" >"$stage/modules/scsi_debug.params"

# The VM's topology, handed to the tests (the expectations follow from it).
# Walk numbers: bus 1 is the USB 2 half of the only controller, bus 2 its
# SuperSpeed half; the hub's ports take the place of root port 1.
xhci_usb2_ports=4 xhci_usb3_ports=4 hub_ports=8 disk_hub_port=2 uas_root_port=2 big_hub_port=3
big_mb=$((3 * 1024 * 1024)) # 3 TiB
{
  echo "QD_KT_USB_PORTS=$((hub_ports + xhci_usb2_ports - 1 + xhci_usb3_ports))"
  echo "QD_KT_USB_HUB_ID=1-1"
  echo "QD_KT_USB_HUB_PORTS=$hub_ports"
  echo "QD_KT_USB_DISK_ID=1-1.$disk_hub_port"
  echo "QD_KT_USB_DISK_PORT=$disk_hub_port"
  echo "QD_KT_USB_DISK_SERIAL=QDKTUSB0001"
  echo "QD_KT_USB_DISK_MB=64"
  echo "QD_KT_UAS_DISK_ID=2-$uas_root_port"
  echo "QD_KT_UAS_DISK_PORT=$((hub_ports + xhci_usb2_ports - 1 + uas_root_port))"
  echo "QD_KT_UAS_DISK_SERIAL=QDKTUAS0001"
  echo "QD_KT_UAS_DISK_MB=48"
  echo "QD_KT_NVME_SERIAL=QDKTNVME0001"
  echo "QD_KT_NVME_MB=32"
  # A controller with two namespaces (NSID 1 and 2, of different sizes).
  echo "QD_KT_NVME2_SERIAL=QDKTNVME0002"
  echo "QD_KT_NVME2_NS1_MB=16"
  echo "QD_KT_NVME2_NS2_MB=24"
  # A controller without NSID 1: its only namespace is NSID 2, of 4 KiB blocks.
  echo "QD_KT_NVME4K_SERIAL=QDKTNVME0003"
  echo "QD_KT_NVME4K_NSID=2"
  echo "QD_KT_NVME4K_MB=64"
  # A controller in an NVMe subsystem: the kernel's native multipath shows
  # its namespace below the subsystem.
  echo "QD_KT_NVMESS_SERIAL=QDKTNVME0004"
  echo "QD_KT_NVMESS_MB=8"
  # A sparse USB disk over 2 TiB on the hub's port 3.
  echo "QD_KT_BIG_DISK_ID=1-1.$big_hub_port"
  echo "QD_KT_BIG_DISK_PORT=$big_hub_port"
  echo "QD_KT_BIG_DISK_SERIAL=QDKTBIG0001"
  echo "QD_KT_BIG_DISK_MB=$big_mb"
} >"$stage/topology"

cat >"$stage/init" <<'EOF'
#!/bin/sh
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mount -t tmpfs run /run
for m in $(cat /modules/order); do
  insmod /modules/$m.ko $(cat /modules/$m.params 2>/dev/null) || echo "init: insmod $m failed"
done
# Wait (at most 60 s) for the disks to appear.
i=0
while [ $i -lt 600 ]; do
  if [ "$(ls /sys/class/block | grep -c '^nvme[0-9]*n[0-9]*$')" = 5 ] && [ -e /sys/class/scsi_generic/sg2 ] &&
     [ "$(ls /sys/class/block | grep -c '^sd[a-z]*$')" = 3 ]; then break; fi
  sleep 0.1; i=$((i + 1))
done
set -a; . /topology; set +a
filter=$(cat /filter 2>/dev/null)
echo "=== test_kernel start"
/test_kernel --gtest_color=no ${filter:+--gtest_filter=$filter}
echo "QD-KERNEL-TESTS-RC=$?"
poweroff -f
EOF
chmod +x "$stage/init"
if [ -n "${QD_KERNEL_FILTER:-}" ]; then printf '%s' "$QD_KERNEL_FILTER" >"$stage/filter"; fi
(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$work/initramfs.cpio"

# --- Disks and the VM -------------------------------------------------------------
run=$work/run
log=$work/console.log
# boot_vm: one boot on fresh disks; its console in $log, QEMU's status (124
# for the time-out) in qemu_rc. no_timer_check: on a slow or loaded host the
# kernel's check of the emulated timer fails and it panics at boot.
boot_vm() {
  rm -rf "$run" && mkdir -p "$run"
  truncate -s 64M "$run/usb.img"
  truncate -s 48M "$run/uas.img"
  truncate -s 32M "$run/nvme.img"
  truncate -s 16M "$run/nvme2n1.img"
  truncate -s 24M "$run/nvme2n2.img"
  truncate -s 64M "$run/nvme4k.img"
  truncate -s 8M "$run/nvmess.img"
  truncate -s "${big_mb}M" "$run/big.img"
  set +e
  timeout "$vm_timeout" "$qemu" \
    -nodefaults -no-user-config -nographic -no-reboot -nic none \
    -accel "$accel" -machine pc -cpu max -smp 2 -m 1024 \
    -kernel "$vmlinuz" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 loglevel=4 no_timer_check rdinit=/init" \
    -serial stdio -monitor none \
    -drive if=none,id=nvm,file="$run/nvme.img",format=raw \
    -device nvme,serial=QDKTNVME0001,drive=nvm \
    -device nvme,id=nv2,serial=QDKTNVME0002 \
    -drive if=none,id=nv2n1,file="$run/nvme2n1.img",format=raw \
    -device nvme-ns,drive=nv2n1,bus=nv2,nsid=1 \
    -drive if=none,id=nv2n2,file="$run/nvme2n2.img",format=raw \
    -device nvme-ns,drive=nv2n2,bus=nv2,nsid=2 \
    -device nvme,id=nv4k,serial=QDKTNVME0003 \
    -drive if=none,id=nv4kn2,file="$run/nvme4k.img",format=raw \
    -device nvme-ns,drive=nv4kn2,bus=nv4k,nsid=2,logical_block_size=4096,physical_block_size=4096 \
    -device nvme-subsys,id=nvss,nqn=qdkt-subsys \
    -device nvme,id=nvs,serial=QDKTNVME0004,subsys=nvss \
    -drive if=none,id=nvsn1,file="$run/nvmess.img",format=raw \
    -device nvme-ns,drive=nvsn1,bus=nvs,nsid=1 \
    -device qemu-xhci,id=xhci,p2=$xhci_usb2_ports,p3=$xhci_usb3_ports \
    -device usb-hub,bus=xhci.0,port=1,ports=$hub_ports \
    -drive if=none,id=usbdisk,file="$run/usb.img",format=raw \
    -device usb-storage,bus=xhci.0,port=1.$disk_hub_port,drive=usbdisk,serial=QDKTUSB0001 \
    -drive if=none,id=bigdisk,file="$run/big.img",format=raw \
    -device usb-storage,bus=xhci.0,port=1.$big_hub_port,drive=bigdisk,serial=QDKTBIG0001 \
    -drive if=none,id=uasdisk,file="$run/uas.img",format=raw \
    -device usb-uas,id=uas,bus=xhci.0,port=$uas_root_port,serial=QDKTUAS0001 \
    -device scsi-hd,bus=uas.0,scsi-id=0,lun=0,drive=uasdisk \
    </dev/null >"$log" 2>&1
  qemu_rc=$?
  set -e
}
# why_stopped: why the console of the last boot ends where it does.
why_stopped() {
  local panic
  panic=$(tr -d '\r' <"$log" | grep -m1 'Kernel panic' || true)
  if [ -n "$panic" ]; then
    echo "the kernel panicked (Kernel panic${panic#*Kernel panic})"
  elif [ "$qemu_rc" = 124 ]; then
    echo "time-out after $vm_timeout s (QD_KERNEL_TIMEOUT)"
  else
    echo "the VM stopped (qemu status $qemu_rc)"
  fi
}

# A VM that never reached the test program (a panic at boot, a time-out, no
# test output) says so and is booted once more; tests that ran are never run
# again, and a VM that never reached them is never a pass.
boots=2 reached=""
rm -f "$work"/console.boot*.log
for ((boot = 1; boot <= boots; boot++)); do
  echo "kernel tests: booting $pkg ($accel), boot $boot of at most $boots"
  boot_vm
  if grep -q '=== test_kernel start' "$log"; then reached=1; break; fi
  cp "$log" "$work/console.boot$boot.log"
  echo "kernel tests: the VM never reached the test program: no test output, $(why_stopped)" \
    "(console in $work/console.boot$boot.log)"
done
if [ -z "$reached" ]; then
  echo "kernel tests FAILED: the VM never reached the test program in $boots boots; the end of the last console:"
  tr -d '\r' <"$log" | tail -n 60
  exit 1
fi

# The tests' own output, then the verdict.
tr -d '\r' <"$log" | sed -n '/=== test_kernel start/,/^QD-KERNEL-TESTS-RC=/p' | sed '1s/.*=== /=== /'
rc=$(tr -d '\r' <"$log" | sed -n 's/^QD-KERNEL-TESTS-RC=\([0-9]*\)$/\1/p' | tail -n1)
if [ "$rc" = "0" ]; then
  echo "kernel tests passed"
  exit 0
fi
if [ -n "$rc" ]; then
  echo "kernel tests FAILED (test program status $rc); the rest of the console:"
else
  echo "kernel tests FAILED: the test program did not finish, $(why_stopped); the rest of the console:"
fi
tr -d '\r' <"$log" | sed '/=== test_kernel start/,/^QD-KERNEL-TESTS-RC=/d' | tail -n 200
exit 1
