#pragma once
// The process entry: the screen-access probe, the login-window agent, the login-window service's
// privileged steps or the desktop program,
// chosen from the whole argument list before any window, log or core object exists.
namespace qxvell {

int programMain(int argc, char** argv);

// The X display opens and a 1×1 picture of its root window can be taken; answered within about
// 2 s even when the server does not respond.
bool screenAccess();

}  // namespace qxvell
