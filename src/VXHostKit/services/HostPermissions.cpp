/*
 * Answers whether the X display named by the environment can be read and can take input through
 * XTEST, and supplies the Portuguese texts that explain both to the user. The functions without a
 * parameter look the display up again on each call, while those given a Probe ask the one the
 * caller holds. A HostPermission stores texts and a kind but no answer: isGranted asks anew
 * through the matching function.
 */
#include "VXHostKit/services/HostPermissions.h"

#include "platform/desktop/XDisplayAccess.h"

namespace vx {

const HostPermission& HostPermission::screenRecording() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const HostPermission value{
        Kind::screenRecording, "Leitura do display X",
        "O host lê a imagem do display X (DISPLAY) para mandá-la ao aparelho. Sem ela o "
        "host não transmite nada.",
        ""};
    return value;
}

const HostPermission& HostPermission::accessibility() {
    static const HostPermission value{Kind::accessibility, "XTEST para mouse e teclado",
                                      "O mouse e o teclado do aparelho agem neste computador "
                                      "pelo XTEST do servidor X. Sem ele dá para ver a tela, mas "
                                      "não controlar.",
                                      ""};
    return value;
}

const std::vector<HostPermission>& HostPermission::all() {
    // Holds copies, so its entries equal the two values above but have other addresses: compare
    // them by value or kind.
    static const std::vector<HostPermission> values{screenRecording(), accessibility()};
    return values;
}

std::string_view HostPermission::id() const {
    // Whatever is not screenRecording counts as accessibility, here and in isGranted; a third Kind
    // would need a branch in both.
    return kind == Kind::screenRecording ? "screenRecording" : "accessibility";
}

bool HostPermission::isGranted() const {
    return kind == Kind::screenRecording ? HostPermissions::screenRecording()
                                         : HostPermissions::accessibility();
}

namespace HostPermissions {

bool screenRecording() {
    return XDisplayAccess::canReadScreen(XDisplayAccess::environmentDisplay());
}

bool accessibility() {
    return XDisplayAccess::hasXTest(XDisplayAccess::environmentDisplay());
}

std::vector<std::string> requestMissing() {
    // One temporary Probe answers both checks and lives until the inner call returns.
    return requestMissing(XDisplayAccess::Probe(XDisplayAccess::environmentDisplay()));
}

std::optional<std::string> problem() {
    return XDisplayAccess::problem(XDisplayAccess::environmentDisplay());
}

bool screenRecording(const XDisplayAccess::Probe& display) {
    return display.canReadScreen();
}

bool accessibility(const XDisplayAccess::Probe& display) {
    return display.hasXTest();
}

std::vector<std::string> requestMissing(const XDisplayAccess::Probe& display) {
    std::vector<std::string> missing;
    if (!screenRecording(display)) missing.push_back(HostPermission::screenRecording().title);
    if (!accessibility(display)) missing.push_back(HostPermission::accessibility().title);
    return missing;
}

std::optional<std::string> problem(const XDisplayAccess::Probe& display) {
    return display.problem();
}

} // namespace HostPermissions

} // namespace vx
