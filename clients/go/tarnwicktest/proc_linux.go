package tarnwicktest

import (
	"os/exec"
	"syscall"
)

// A test binary that is killed (go test -timeout, Ctrl-C) runs no cleanup: the kernel then ends
// the server with it, so that no orphan keeps its ports or its log pipe. The signal is tied to
// the thread that started the child; Go ends threads only under runtime.LockOSThread, which
// the testing package does not use.
func setParentDeathSignal(cmd *exec.Cmd) {
	cmd.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}
}
