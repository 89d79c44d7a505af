// The key store through the real Secret Service (gnome-keyring in a D-Bus session of the test's
// own), and the commands that use it: set-key and describe-frame.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include <fmt/format.h>

#include "analysis/describers/gemini_api.hpp"
#include "analysis/describers/vision.hpp"
#include "core/errors.hpp"
#include "support/fake_gemini.hpp"
#include "support/test_support.hpp"
#include "system/keychain.hpp"

namespace elvora::keychain {
namespace {

using test::EnvGuard;
using test::FakeGemini;
using test::FakeReply;
using ::testing::HasSubstr;
using ::testing::Not;

// How many items the Secret Service holds for our service and account, asked with the
// desktop's own tool rather than through our code.
int stored_items() {
    // Without --all the tool reports a single match, and a second item saved beside the first
    // would go unseen.
    auto result = test::run_program(
        {"secret-tool", "search", "--all", "server", SERVICE_NAME, "user", KEY_NAME}, 30);
    // A search that finds nothing still succeeds: any other status is a store not asked.
    EXPECT_EQ(result.status, 0) << "secret-tool could not search the key store: " << result.err;
    // No caller expects -1, so a failed search also fails the count check and cannot pass for an
    // empty store.
    if (result.status != 0)
        return -1;
    // The attribute lines are counted whichever stream the tool writes them to.
    const std::string all = result.out + result.err;
    int count = 0;
    // One such line is printed per item, so the number of matches is the number of items. The
    // account name is spelled out here while the search takes KEY_NAME: if that constant changes,
    // this text must follow, or the count drops to 0.
    for (auto at = all.find("attribute.user = gemini_api_key"); at != std::string::npos;
         at = all.find("attribute.user = gemini_api_key", at + 1)) {
        ++count;
    }
    return count;
}

// Needs a store with no key at the start. Reads go through our code and counts through
// stored_items(), so a fault in one does not hide behind the other.
TEST(KeyStore, SaveReplacesGetReadsDeleteIgnoresAMissingItem) {
    EXPECT_EQ(get_api_key(), std::nullopt);
    EXPECT_NO_THROW(delete_api_key());
    save_api_key("first-key");
    save_api_key("second-key");
    EXPECT_EQ(get_api_key(), "second-key");
    // Reading back "second-key" would also succeed if the second save had added an item; the count
    // of 1 shows that it replaced the first.
    EXPECT_EQ(stored_items(), 1);
    delete_api_key();
    EXPECT_EQ(get_api_key(), std::nullopt);
    EXPECT_EQ(stored_items(), 0);
    EXPECT_NO_THROW(delete_api_key());
}

// The variable holds the same value for the first three lookups, so the changes in the result come
// from the switch and then from the stored key.
TEST(KeyStore, KeyForRunPrefersTheStoreAndFallsBackToTheEnvironmentOnlyWhenAllowed) {
    EnvGuard env(ENVIRONMENT_VARIABLE, "env-key");
    allow_environment_key(false);
    EXPECT_EQ(key_for_run(), std::nullopt);
    allow_environment_key(true);
    EXPECT_EQ(key_for_run(), "env-key");
    save_api_key("stored-key");
    EXPECT_EQ(key_for_run(), "stored-key");
    {
        // With the switch still on and the store emptied, the variable is the last source left,
        // and its empty text counts as no key.
        EnvGuard empty(ENVIRONMENT_VARIABLE, "");
        delete_api_key();
        EXPECT_EQ(key_for_run(), std::nullopt);
    }
    // No guard restores this switch. Left on, it would carry over to later tests in the same
    // process.
    allow_environment_key(false);
}

TEST(KeyStore, ConfigureApiReadsTheStoredKey) {
    test::SettingsGuard settings;
    allow_environment_key(false);
    try {
        vision::configure_api();
        // FAIL returns from the test and throws nothing, so the handler below sees only what
        // configure_api() throws.
        FAIL() << "no key is stored";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(),
                     "No Gemini API key found. Run 'elvora set-key' or configure in the GUI "
                     "settings panel.");
    }
    // The store is read when configure_api() is called: the same call that just failed now
    // succeeds, and the client it sets up holds the key.
    save_api_key("the-stored-key");
    vision::configure_api();
    EXPECT_EQ(vision::get_client()->api_key(), "the-stored-key");
}

// Must be the first key-store call of its process: the bus address is read once.
// The process that answers for the Secret Service on this test's own session bus.
pid_t secret_service_pid() {
    // The bus itself is asked, not the key store, so finding the process does not depend on our
    // code.
    const auto reply = test::run_program(
        {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
         "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
         "string:org.freedesktop.secrets"},
        30);
    // The reply carries the number after its type, as in "uint32 4321"; skipping the 7 characters
    // of "uint32 " leaves "4321". A reply without that word, as when nothing owns the name, gives
    // 0.
    const auto at = reply.out.find("uint32 ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(reply.out.substr(at + 7)));
}

// A key store that takes the call and never answers (here: stopped) fails each call after the
// time limit with its own message; once it answers again, the key store works as before.
TEST(KeyStoreSilent, EveryCallFailsAfterTheTimeLimitAndTheStoreWorksOnceItAnswers) {
    // This save has to succeed first: it shows that the store answers, so the failures below come
    // from stopping it.
    save_api_key("kept-key");
    const pid_t store = secret_service_pid();
    // The check must come before the signal, since kill() with process 0 would stop the test's
    // whole process group.
    ASSERT_GT(store, 0) << "no Secret Service on this test's bus";
    // A stopped process keeps its bus connection and its name, so calls still reach it and wait.
    // Killing it would drop the name and lead to a different error.
    ASSERT_EQ(::kill(store, SIGSTOP), 0);
    struct Call {
        const char* name;
        std::function<void()> call;
    };
    // The name is the verb the message uses for that operation. Each call waits out the 5 seconds,
    // so the three take about 15.
    const std::vector<Call> calls = {
        {"read", [] { get_api_key(); }},
        {"save", [] { save_api_key("new-key"); }},
        {"delete", [] { delete_api_key(); }},
    };
    // The loop uses EXPECT so that a wrong message does not end the test before SIGCONT; the store
    // would otherwise stay stopped.
    for (const Call& c : calls) {
        EXPECT_EQ(test::error_message<KeyStoreError>(c.call),
                  fmt::format("Could not {} the Gemini API key in the key store: The key store did "
                              "not answer within 5 seconds. Check that the desktop key store "
                              "(Secret Service) is running and unlocked.",
                              c.name));
    }
    ASSERT_EQ(::kill(store, SIGCONT), 0);
    // The calls that timed out reach the store late and may still change what it holds; that
    // it answers again is what matters.
    EXPECT_NO_THROW(get_api_key());
}

// No socket exists at this address, so the connection itself fails, unlike the silent store above,
// which accepts the call.
TEST(KeyStoreUnreachable, FailsUnlessTheEnvironmentStandsIn) {
    EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/elvora-test-bus");
    EXPECT_THROW(get_api_key(), KeyStoreError);
    EXPECT_THROW(save_api_key("k"), KeyStoreError);
    // With the switch on, a key in the environment covers for the store's failure.
    allow_environment_key(true);
    {
        EnvGuard env(ENVIRONMENT_VARIABLE, "env-key");
        EXPECT_EQ(key_for_run(), "env-key");
    }
    // With no variable either, the store's error comes out of key_for_run() instead of
    // std::nullopt, so a broken store is not mistaken for one without a key.
    EnvGuard no_env(ENVIRONMENT_VARIABLE, std::nullopt);
    try {
        key_for_run();
        FAIL();
    } catch (const KeyStoreError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Could not read the Gemini API key in the key store"));
    }
    allow_environment_key(false);
}

// The command saves in a child process and the test reads in its own, so both must use the same
// service and account.
TEST(SetKeyCommand, StoresTheTrimmedKeyWithoutShowingIt) {
    auto result = test::run_elvora({"set-key"}, "  AIza-secret-123 \n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(get_api_key(), "AIza-secret-123");
    EXPECT_THAT(result.out + result.err, Not(HasSubstr("AIza-secret-123")));
    EXPECT_THAT(result.err, HasSubstr("Saved the Gemini API key"));
}

// The inputs are no input at all, a bare line end, and blanks with a tab; each is empty once
// trimmed. The key saved first shows that a refusal leaves the store as it was.
TEST(SetKeyCommand, RefusesAnEmptyKeyAndKeepsTheStoredOne) {
    save_api_key("kept-key");
    for (const std::string input : {"", "\n", "   \t \n"}) {
        auto result = test::run_elvora({"set-key"}, input);
        EXPECT_EQ(result.status, 1) << "input: '" << input << "'";
        EXPECT_EQ(result.err, "ERROR: Please enter a key.\n");
    }
    EXPECT_EQ(get_api_key(), "kept-key");
}

class DescribeFrameCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        frame = (dir / "frame.jpg").string();
        // The frame is wider than the 1024 pixels expected in the request, which lets a test see
        // that it was scaled down.
        test::write_colour_frame(frame, {200, 40, 40}, 1280, 720);
        // The reply is tied to the frame's colour. Its first line is the category, followed by the
        // description, and the FOOTER and NAMES lines become fields of their own.
        server.answer_colour({200, 40, 40},
                             FakeReply::answer("SLIDE\nAgenda item 4: budget.\nFOOTER: City of "
                                               "Springfield\nNAMES: Ana Ruiz, Mayor"));
    }
    // The address option belongs to the program and stands before the command name; extra options
    // follow the frame.
    std::vector<std::string> args(std::vector<std::string> extra) {
        std::vector<std::string> all = {"--gemini-base-url", server.base_url(), "describe-frame",
                                        frame};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    test::TempDir dir;
    FakeGemini server{"stored-test-key"};
    std::string frame;
};

TEST_F(DescribeFrameCommand, UsesTheStoredKeyAndPrintsTheResult) {
    save_api_key("stored-test-key");
    auto result = test::run_elvora(
        args({"--transcript", "Item four is the budget.", "--model", "gemini-2.5-flash"}));
    ASSERT_EQ(result.status, 0) << result.err;
    // Comparing parsed values leaves spacing and field order out of the test.
    auto printed = nlohmann::json::parse(result.out);
    EXPECT_EQ(printed, nlohmann::json::parse(R"({
        "timestamp_ms": 0, "has_content": true, "description": "Agenda item 4: budget.",
        "category": "SLIDE", "skip_reason": null, "api_call_made": true,
        "footer": "City of Springfield", "names": ["Ana Ruiz, Mayor"]})"));
    auto sent = server.generate_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].api_key, "stored-test-key");
    EXPECT_EQ(sent[0].model, "gemini-2.5-flash");
    EXPECT_EQ(sent[0].image_width, 1024);
    // The transcript is set between marker lines, apart from the prompt's own text.
    EXPECT_THAT(sent[0].prompt, HasSubstr("<<<\nItem four is the budget.\n>>>"));
    EXPECT_THAT(result.out + result.err, Not(HasSubstr("stored-test-key")));
}

// allow_environment_key() is not called here because the lookup happens in the child process,
// which inherits the variable and has its own switch.
TEST_F(DescribeFrameCommand, TakesTheEnvironmentKeyWhenNoneIsStored) {
    EnvGuard env(ENVIRONMENT_VARIABLE, "stored-test-key");
    auto result = test::run_elvora(args({}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(server.generate_requests().size(), 1u);
}

TEST_F(DescribeFrameCommand, ExplainsAMissingKeyABadModelAndARefusedAddress) {
    {
        EnvGuard env(ENVIRONMENT_VARIABLE, std::nullopt);
        auto result = test::run_elvora(args({}));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  "ERROR: No Gemini API key found. Run 'elvora set-key' or configure in the GUI "
                  "settings panel.\n");
    }
    save_api_key("stored-test-key");
    auto result = test::run_elvora(args({"--model", "gemini-0-nonexistent"}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "ERROR: The Gemini model 'gemini-0-nonexistent' is not available to your key. Check "
              "the model name in Settings (recommended: gemini-3.6-flash).\n");
    // Neither the missing key nor the unknown model led to a request to describe the frame.
    EXPECT_TRUE(server.generate_requests().empty());

    // args() would put the fake server's address in, so the command is written out. A key is
    // stored by now, which leaves the address as the reason for the refusal.
    result = test::run_elvora(
        {"--gemini-base-url", "http://198.51.100.7:8080", "describe-frame", frame});
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, HasSubstr("'http://198.51.100.7' is refused"));
}

}  // namespace
}  // namespace elvora::keychain
