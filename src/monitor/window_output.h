#pragma once
// WindowOutput: the main window as an alert output. It takes every alert,
// so the window's activity log and its list of recent alerts hear of each
// one's start and of its saved files. The window posts what it does with
// them to its own thread, so every call returns at once.

#include "monitor/window_interface.h"
#include "routing/alert_output.h"

namespace nimbuswatch::monitor {

class WindowOutput final : public routing::AlertOutput {
  public:
    explicit WindowOutput(WindowInterface& window) : window_(window) {}

    std::string name() const override { return "the window"; }
    void on_alert_started(const routing::Alert& alert) override { window_.alert_started(alert); }
    void on_alert_saved(const routing::Alert& alert) override { window_.alert_saved(alert); }

  private:
    WindowInterface& window_;
};

}  // namespace nimbuswatch::monitor
