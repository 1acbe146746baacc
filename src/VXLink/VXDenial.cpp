/*
 * Ties each denial to a short identifier and a Portuguese message for the user in one constant
 * table. Going from a denial to its text indexes the table by the enumerator's value, while going
 * from an identifier back to a denial searches it. The indexing relies on the table's order, which
 * is checked at compile time.
 */
#include "VXLink/VXDenial.h"

#include <array>

namespace vx {

namespace {

struct Entry {
    VXDenial denial;
    std::string_view raw;
    std::string_view message;
};

constexpr std::array<Entry, 11> entries{{
    {VXDenial::deviceUnknown, "device_unknown",
     "Este computador não reconhece mais este aparelho (acesso revogado ou pareamento apagado). "
     "Pareie de novo."},
    {VXDenial::pairingClosed, "pairing_closed",
     "O pareamento não está aberto no computador. No Suvo Host, escolha Parear por QR\u2026 ou Com "
     "código\u2026 (ou rode vx-host-proto pair) e tente de novo."},
    {VXDenial::pairingScope, "pairing_scope", "Pareamento só pela rede local ou pela sua tailnet."},
    {VXDenial::token, "token", "O computador recusou o token."},
    {VXDenial::pairingRequired, "pairing_required",
     "Este computador só aceita aparelhos pareados. Pareie este aparelho."},
    {VXDenial::invalid, "invalid", "O computador recusou a credencial deste aparelho."},
    {VXDenial::replaced, "replaced",
     "Outro aparelho conectou a este computador e assumiu a sessão."},
    {VXDenial::throttled, "throttled",
     "Tentativas demais com token errado. O computador só volta a conferir daqui a pouco; espere e "
     "tente de novo."},
    {VXDenial::expired, "expired",
     "O acesso deste aparelho a este computador venceu. Peça um convite novo ou pareie de novo."},
    {VXDenial::sessionsUsed, "sessions_used",
     "Este aparelho já usou as sessões que o computador permitiu. Peça um convite novo."},
    {VXDenial::closedByHost, "closed_by_host",
     "O computador encerrou esta sessão pelo Suvo Host. Para voltar, conecte de novo."},
}};

constexpr bool inDeclarationOrder() {
    for (size_t i = 0; i < entries.size(); ++i)
        if (size_t(entries[i].denial) != i) return false;
    return true;
}
// Stops the build if an entry is moved or left out. It looks at the entries alone, so an
// enumerator added after the last one also needs its own entry and a larger array; otherwise the
// lookups would index past the end.
static_assert(inDeclarationOrder());

} // namespace

// The view points at a string literal and stays valid for the whole run.
std::string_view rawValue(VXDenial denial) {
    return entries[size_t(denial)].raw;
}

// The match is exact, including case; an unknown or empty identifier gives nothing.
std::optional<VXDenial> vxDenial(std::string_view raw) {
    for (const Entry& e : entries)
        if (e.raw == raw) return e.denial;
    return std::nullopt;
}

std::string_view message(VXDenial denial) {
    return entries[size_t(denial)].message;
}

} // namespace vx
