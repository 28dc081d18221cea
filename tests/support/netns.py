"""Private network namespaces, and mount namespaces, for scripts that run
live traffic or mount file systems (root only)."""
import os

UNSHARE = "/usr/bin/unshare"
LOOPBACK_UP = 'ip link set lo up && exec "$@"'
# Where the root directory is not a mount point (a plain chroot), nothing
# can change the propagation of "/", and a mount on it would reach the
# host's namespace when the mount under the chroot is shared. So the new
# namespace stages a copy of the root on a tmpfs of its own over /dev/shm,
# below /dev made private, and changes root into it; the working directory
# is carried over.
STAGED_ROOT = ("mount --make-rprivate /dev && mount -t tmpfs -o mode=1777 qb-root /dev/shm && "
               'mkdir /dev/shm/root && mount --rbind / /dev/shm/root && '
               'exec chroot /dev/shm/root /bin/sh -c "$0" "$PWD" "$@"')
IN_STAGED_ROOT = 'cd "$0" && mount --make-rprivate / && ' + LOOPBACK_UP


def _mount_points():
    with open("/proc/self/mountinfo") as f:
        return {line.split()[4] for line in f}


def private_mounts_refusal():
    """Why a mount namespace of this process's own could not keep its
    mounts to itself; None when it can."""
    points = _mount_points()
    if "/" in points or "/dev" in points and os.path.isdir("/dev/shm"):
        return None
    return "/ is not a mount point (a chroot), and /dev, where a root of its own could be staged, is not one either"


def namespaced(argv, mount=False):
    """The command that runs `argv` in a new network namespace, loopback up;
    with `mount` in a new mount namespace too, whose mounts stay in it (see
    private_mounts_refusal first). The namespaces vanish with the command;
    its process id is the one of the command started from this list."""
    if not mount:
        return [UNSHARE, "--net", "/bin/sh", "-c", LOOPBACK_UP, "sh"] + list(argv)
    if "/" in _mount_points():
        return [UNSHARE, "--net", "--mount", "--propagation", "private", "/bin/sh", "-c", LOOPBACK_UP,
                "sh"] + list(argv)
    return [UNSHARE, "--net", "--mount", "--propagation", "unchanged", "/bin/sh", "-c", STAGED_ROOT,
            IN_STAGED_ROOT] + list(argv)
