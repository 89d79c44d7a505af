#include "system/keychain.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include <qt6keychain/keychain.h>
#include <QCoreApplication>
#include <QThread>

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

// What a finished job said.
struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString message;
    QString text;
};

// The jobs run on one thread of their own with its own event loop: a caller waits for the
// answer without running a nested loop of its own (where a window could close under it), and
// stops waiting after KEY_STORE_TIMEOUT_SECONDS. A job the store never answers stays on that
// thread, which deletes it if the answer comes late.
class KeyStoreThread {
  public:
    static KeyStoreThread& instance() {
        // Never destroyed: a job still waiting on the store at exit must not be torn down
        // while the store answers it.
        static auto* thread = new KeyStoreThread();
        return *thread;
    }

    // make_job runs on the key store's thread and answers a new job (its key and text set);
    // the job deletes itself once finished.
    JobOutcome run(std::function<QKeychain::Job*()> make_job) {
        auto outcome = std::make_shared<std::promise<JobOutcome>>();
        std::future<JobOutcome> answer = outcome->get_future();
        QMetaObject::invokeMethod(context_, [make_job = std::move(make_job), outcome] {
            QKeychain::Job* job = make_job();
            job->setAutoDelete(true);
            job->setInsecureFallback(false);
            job->setKey(QString::fromUtf8(KEY_NAME));
            QObject::connect(job, &QKeychain::Job::finished, job, [outcome](QKeychain::Job* done) {
                JobOutcome result{done->error(), done->errorString(), QString()};
                if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done))
                    result.text = read->textData();
                outcome->set_value(result);
            });
            job->start();
        });
        if (answer.wait_for(std::chrono::seconds(KEY_STORE_TIMEOUT_SECONDS)) ==
            std::future_status::timeout) {
            return {QKeychain::OtherError,
                    QString::fromStdString(fmt::format(
                        "The key store did not answer within {} seconds.", KEY_STORE_TIMEOUT_SECONDS)),
                    QString()};
        }
        return answer.get();
    }

  private:
    KeyStoreThread() {
        // Moved before the thread starts, so nothing of the move is shared with a running
        // thread.
        context_ = new QObject();
        context_->moveToThread(&thread_);
        thread_.setObjectName("key store");
        thread_.start();
    }
    QThread thread_;
    QObject* context_ = nullptr;
};

JobOutcome run_job(std::function<QKeychain::Job*()> make_job) {
    return KeyStoreThread::instance().run(std::move(make_job));
}

QString service_name() {
    return QString::fromUtf8(SERVICE_NAME);
}

[[noreturn]] void fail(const char* action, const JobOutcome& outcome) {
    std::string reason = outcome.message.toStdString();
    if (reason.ends_with('.'))
        reason.pop_back();  // the sentence goes on
    throw KeyStoreError(fmt::format(
        "Could not {} the Gemini API key in the key store: {}. Check that the desktop key "
        "store (Secret Service) is running and unlocked.",
        action, reason));
}

}  // namespace

void save_api_key(const std::string& key) {
    ensure_qt_application();
    const QString text = QString::fromStdString(key);
    const JobOutcome outcome = run_job([text] {
        auto* job = new QKeychain::WritePasswordJob(service_name());
        job->setTextData(text);
        return job;
    });
    if (outcome.error != QKeychain::NoError)
        fail("save", outcome);
}

std::optional<std::string> get_api_key() {
    ensure_qt_application();
    const JobOutcome outcome =
        run_job([] { return new QKeychain::ReadPasswordJob(service_name()); });
    if (outcome.error == QKeychain::EntryNotFound)
        return std::nullopt;
    if (outcome.error != QKeychain::NoError)
        fail("read", outcome);
    return outcome.text.toStdString();
}

void delete_api_key() {
    ensure_qt_application();
    const JobOutcome outcome =
        run_job([] { return new QKeychain::DeletePasswordJob(service_name()); });
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound)
        fail("delete", outcome);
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
