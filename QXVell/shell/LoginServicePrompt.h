#pragma once
// The desktop program's hold on the login-window service: the dialog that installs or removes it,
// the host's service-state hook and setting reaction, and the worker that keeps the agent's two
// files current. GUI thread only.
#include <memory>

namespace qxvell {

class VellHost;

namespace LoginServicePrompt {

// The modal dialog; the chosen installation or removal runs on a worker of the host, since the
// password prompt may stay open for minutes.
void promptLoginWindowService(const std::shared_ptr<VellHost>& host);

// Sets the host's lockService and onSettingsChanged hooks and starts the "loginwindow-sync" worker.
void attach(const std::shared_ptr<VellHost>& host);

}  // namespace LoginServicePrompt
}  // namespace qxvell
