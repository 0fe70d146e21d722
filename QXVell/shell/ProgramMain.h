#pragma once
// The process entry: the screen-access probe, the login-window agent or the desktop program,
// chosen from the whole argument list before any window, log or core object exists.
namespace qxvell {

int programMain(int argc, char** argv);

// The X display opens and a 1×1 picture of its root window can be taken; answered within about
// 2 s even when the server does not respond.
bool screenAccess();

// The agent for the login screen; returns at once until it exists.
void loginAgentMain();

}  // namespace qxvell
