#pragma once
// One Qt application for a test process: widgets on the offscreen platform unless a test asks
// for another, and an event loop turned by hand.

#include <chrono>
#include <cstdlib>
#include <functional>

#include <QApplication>

#include "apps/vx-host-menu/WindowStyle.h"

namespace vx::test {

inline QApplication& application() {
    static int argc = 1;
    static char name[] = "menuapp_tests";
    static char* argv[] = {name, nullptr};
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication* app = [] {
        auto* a = new QApplication(argc, argv);
        // The windows as the app draws them.
        WindowStyle::styleApplication();
        return a;
    }();
    return *app;
}

/// Turns the event loop until `done` holds; false after `limit`.
inline bool spinUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    application();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace vx::test
