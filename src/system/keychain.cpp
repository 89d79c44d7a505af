#include "system/keychain.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <qt6keychain/keychain.h>
#include <QCoreApplication>
#include <QEventLoop>

#include <fmt/format.h>

namespace elvora::keychain {

namespace {

std::atomic<bool> environment_allowed{false};

// QtKeychain works through Qt's event loop, which needs an application object; the desktop
// application has one, the command line gets one here on first use.
void ensure_qt_application() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (QCoreApplication::instance() != nullptr)
            return;
        static int argc = 1;
        static char name[] = "elvora";
        static char* argv[] = {name, nullptr};
        static auto* app = new QCoreApplication(argc, argv);
        (void)app;
    });
}

// Runs one job to its end and returns its error code.
QKeychain::Error run_job(QKeychain::Job& job) {
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(QString::fromUtf8(KEY_NAME));
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    return job.error();
}

[[noreturn]] void fail(const char* action, const QKeychain::Job& job) {
    throw KeyStoreError(fmt::format(
        "Could not {} the Gemini API key in the key store: {}. Check that the desktop key "
        "store (Secret Service) is running and unlocked.",
        action, job.errorString().toStdString()));
}

}  // namespace

void save_api_key(const std::string& key) {
    ensure_qt_application();
    QKeychain::WritePasswordJob job(QString::fromUtf8(SERVICE_NAME));
    job.setTextData(QString::fromStdString(key));
    if (run_job(job) != QKeychain::NoError)
        fail("save", job);
}

std::optional<std::string> get_api_key() {
    ensure_qt_application();
    QKeychain::ReadPasswordJob job(QString::fromUtf8(SERVICE_NAME));
    auto error = run_job(job);
    if (error == QKeychain::EntryNotFound)
        return std::nullopt;
    if (error != QKeychain::NoError)
        fail("read", job);
    return job.textData().toStdString();
}

void delete_api_key() {
    ensure_qt_application();
    QKeychain::DeletePasswordJob job(QString::fromUtf8(SERVICE_NAME));
    auto error = run_job(job);
    if (error != QKeychain::NoError && error != QKeychain::EntryNotFound)
        fail("delete", job);
}

void allow_environment_key(bool allowed) {
    environment_allowed = allowed;
}

std::optional<std::string> key_for_run() {
    auto from_environment = []() -> std::optional<std::string> {
        if (!environment_allowed)
            return std::nullopt;
        const char* value = std::getenv(ENVIRONMENT_VARIABLE);
        if (value == nullptr || *value == '\0')
            return std::nullopt;
        return std::string(value);
    };
    try {
        auto stored = get_api_key();
        if (stored && !stored->empty())
            return stored;
    } catch (const KeyStoreError&) {
        if (auto key = from_environment())
            return key;
        throw;
    }
    return from_environment();
}

}  // namespace elvora::keychain
