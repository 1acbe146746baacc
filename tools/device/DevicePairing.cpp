// How vx-device pairs: by the code both ends show, or by the host's QR (through the address given,
// or the routes the QR lists). The person compares the codes on run()'s thread, while the pairing
// runs on the device's queue; leaving at any point closes the pairing connection, which tells the
// host at once.

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "VXLink/VXPairingQR.h"
#include "VXLink/VXSelfSignedIdentity.h"
#include "device/Device.h"

namespace vx::device {

namespace {

using namespace std::chrono_literals;

/// The pairing link's keep-alive and the idle timeout it offers the host.
constexpr auto kPairingKeepAlive = 1000ms;
constexpr auto kPairingIdle = 4000ms;

} // namespace

Device::Outcome Device::pair() {
    auto key = state_.deviceKey(true);
    if (!key) return {false, key.error()};
    const bool byCode = options_.pairing == DeviceOptions::Pairing::code;
    const uint16_t port = options_.port;
    std::optional<VXPairingQR> qr;
    if (!byCode) {
        auto read = VXPairingQR::read(options_.qrText, double(std::time(nullptr)), 60);
        if (!read) return {false, "QR recusado: " + std::string(message(read.error()))};
        qr = *read;
        out_("🔐 QR de " + qr->body.hostName + ", chave do host " +
             VXSelfSignedIdentity::shortForm(qr->hostFingerprint()));
    }
    std::optional<Bytes> expected;
    if (options_.hostKey) {
        auto pin = parseHostKey(*options_.hostKey);
        if (pin && pin->size() == 32) expected = pin;
        pin_ = pin;
    }
    // A person takes their time to compare codes, and the link is quiet meanwhile: frequent
    // keep-alives hold it, so that a short idle timeout can tell the host soon that a device
    // killed outright is gone (the host would otherwise keep asking about its code for the
    // link's whole idle time).
    VXQuicClient::Settings link;
    link.keepAlive = kPairingKeepAlive;
    link.idleTimeout = kPairingIdle;
    queue_.sync([&] {
        if (byCode) {
            pairing_ = VXPairingClient::make(
                NetEndpoint::hostPort(options_.host.value_or("127.0.0.1"), port), *key,
                options_.name, expected, queue_, link);
            pairing_->onEvent = [this](const VXPairingClient::Event& e) { pairingEvent(e); };
            pairing_->start();
        } else if (options_.host) {
            // Through the given address instead of the routes the QR lists.
            pairing_ =
                VXPairingClient::make(NetEndpoint::hostPort(*options_.host, port), *key,
                                      options_.name, *qr, qr->body.capabilities, queue_, link);
            pairing_->onEvent = [this](const VXPairingClient::Event& e) { pairingEvent(e); };
            pairing_->start();
        } else {
            qrPairing_ = VXQRPairing::make(*qr, *key, options_.name, qr->body.capabilities, 5.0,
                                           queue_, VXQRPairing::Settings{link, std::nullopt});
            qrPairing_->onEvent = [this](const VXQRPairing::Event& e) { qrEvent(e); };
            qrPairing_->start();
        }
    });

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(int64_t(options_.timeoutSeconds * 1e6));
    // Leaving closes the pairing connection, which tells the host at once that this device is
    // gone; nothing is said about the codes.
    auto leave = [this](const std::string& why) {
        queue_.sync([&] {
            if (pairing_) pairing_->cancel();
            if (qrPairing_) qrPairing_->cancel();
            finish(false, why);
        });
    };
    std::unique_lock lock(lock_);
    for (;;) {
        const bool woke = changed_.wait_until(lock, deadline, [this] {
            return outcome_.has_value() || codeToConfirm_.has_value() || interrupted_.has_value();
        });
        if (outcome_) return *outcome_;
        if (!woke || interrupted_) {
            const std::string why =
                interrupted_ ? *interrupted_ : "tempo esgotado: o pareamento não terminou";
            lock.unlock();
            leave(why);
            lock.lock();
            return *outcome_;
        }
        const std::string code = *codeToConfirm_;
        codeToConfirm_.reset();
        lock.unlock();
        const std::optional<bool> same =
            options_.confirm ? options_.confirm : askConfirm(code, deadline);
        if (!same) {
            std::string why;
            {
                std::lock_guard guard(lock_);
                if (outcome_) return *outcome_;
                why = interrupted_ ? *interrupted_
                      : std::chrono::steady_clock::now() >= deadline
                          ? "tempo esgotado: ninguém respondeu se os códigos conferem"
                          : "ninguém respondeu se os códigos conferem (a entrada terminou)";
            }
            leave(why);
            lock.lock();
            return *outcome_;
        }
        queue_.sync([this, same] {
            if (pairing_) pairing_->confirm(*same);
        });
        lock.lock();
    }
}

void Device::pairingEvent(const VXPairingClient::Event& e) {
    if (finished_) return;
    if (auto* c = std::get_if<VXPairingClient::Comparing>(&e)) {
        if (pin_ && !hostKeyMatches(*pin_, c->hostFingerprint)) {
            counters_.hostKeyRefused = true;
            pairing_->cancel();
            return finish(false, "a chave do host não confere: " +
                                     VXSelfSignedIdentity::shortForm(c->hostFingerprint));
        }
        out_("🔐 código " + c->code + " — confira no computador (chave do host " +
             VXSelfSignedIdentity::shortForm(c->hostFingerprint) + ")");
        std::lock_guard lock(lock_);
        codeToConfirm_ = c->code;
        changed_.notify_all();
    } else if (std::holds_alternative<VXPairingClient::WaitingForMac>(e)) {
        out_("⏳ aguardando a aprovação no computador");
    } else if (auto* p = std::get_if<VXPairingClient::Paired>(&e)) {
        if (auto saved = state_.savePairedHost(p->hostFingerprint); !saved)
            return finish(false, "pareado, mas não consegui gravar o host: " + saved.error());
        out_("✅ pareado com " + p->hostName + " (chave do host " +
             VXSelfSignedIdentity::shortForm(p->hostFingerprint) + ")");
        finish(true, {});
    } else if (auto* f = std::get_if<VXPairingClient::Failed>(&e)) {
        finish(false, "pareamento falhou: " + f->message);
    }
}

void Device::qrEvent(const VXQRPairing::Event& e) {
    if (finished_) return;
    if (auto* t = std::get_if<VXQRPairing::Trying>(&e)) {
        out_(fmt::format("🔐 tentando {} ({} de {})", t->route, t->index + 1, t->count));
    } else if (std::holds_alternative<VXQRPairing::WaitingForMac>(e)) {
        out_("⏳ aguardando a aprovação no computador");
    } else if (auto* p = std::get_if<VXQRPairing::Paired>(&e)) {
        if (auto saved = state_.savePairedHost(p->hostFingerprint); !saved)
            return finish(false, "pareado, mas não consegui gravar o host: " + saved.error());
        out_("✅ pareado com " + p->status.hostName + " por " + p->route + " (chave do host " +
             VXSelfSignedIdentity::shortForm(p->hostFingerprint) + ")");
        finish(true, {});
    } else if (auto* f = std::get_if<VXQRPairing::Failed>(&e)) {
        finish(false, "pareamento falhou: " + f->message);
    }
}

} // namespace vx::device
