#pragma once
// The tray app's top: the Qt application without a main window, the one model, the tray icon
// that follows the model and opens the panel, the panel as a window when there is no tray, the
// desktop notifier, one app per user, and the smoke test.

namespace vx::HostMenuApp {

/// Runs the app; the process's exit status.
int run(int argc, char** argv);
/// Qt's own texts (dialog buttons, the folder chooser) in Brazilian Portuguese like the rest of
/// the app, from the translations Debian ships; false when they are not installed. Call once the
/// application exists.
bool speakPortuguese();

} // namespace vx::HostMenuApp
