//go:build !linux

package tarnwicktest

import "os/exec"

// Only Linux can tie the server's life to the test binary's; elsewhere the cleanup ends it.
func setParentDeathSignal(cmd *exec.Cmd) {}
