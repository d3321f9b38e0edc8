// The sign-on gate: this node's throttles and the tries counted across the
// nodes, as the OSCAR sign-on and the web's sign-in and sign-up pass them,
// and the table of refusals the two tell their clients from.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/other_nodes.h"
#include "core/sign_on_gate.h"
#include "core/sign_on_refusals.h"
#include "core/throttle.h"

namespace bwl {
namespace {

namespace asio = boost::asio;
using Kind = SignOnGate::Kind;
using Verdict = SignOnGate::Verdict;

// Tries as another node's Redis would keep them, told what to answer.
class RecordedTries final : public SharedTries {
public:
    struct Call {
        std::string what, kind, address, token;
        bool failed = false;
        bool operator==(const Call &) const = default;
    };
    std::optional<Result> answer = Result::allowed;  // nothing: unreachable
    std::vector<Call> calls;

    asio::awaitable<Result> Try(std::string kind, std::string address, std::string token) override {
        calls.push_back({"try", kind, address, token});
        if (!answer)
            throw std::runtime_error("unreachable");
        co_return *answer;
    }
    void Finish(std::string_view kind, std::string_view address, std::string_view token, bool failed) override {
        calls.push_back({"finish", std::string(kind), std::string(address), std::string(token), failed});
    }
    void Failed(std::string_view kind, std::string_view address) override {
        calls.push_back({"failed", std::string(kind), std::string(address), {}, true});
    }
};

class SignOnGateTest : public ::testing::Test {
protected:
    SignOnGate::Taken Begin(Kind kind, const std::string &address) {
        std::optional<SignOnGate::Taken> taken;
        asio::co_spawn(io_, gate_.Begin(kind, address), [&](std::exception_ptr e, SignOnGate::Taken t) {
            if (e)
                std::rethrow_exception(e);
            taken = std::move(t);
        });
        io_.restart();
        io_.run();
        return std::move(taken).value();
    }

    asio::io_context io_;
    Throttle sign_ons_;
    RecordedTries tries_;
    SignOnGate gate_{sign_ons_, tries_};
};

TEST_F(SignOnGateTest, SignOnFailuresHoldOffBothKindsButNewAccountsOnlySignUps) {
    for (int i = 0; i < Throttle::kFailures; ++i)
        gate_.Local(Kind::sign_on).Failed("192.0.2.1");
    EXPECT_TRUE(gate_.HeldOff(Kind::sign_on, "192.0.2.1"));
    EXPECT_TRUE(gate_.HeldOff(Kind::sign_up, "192.0.2.1")) << "a guesser makes no accounts either";
    EXPECT_EQ(Begin(Kind::sign_up, "192.0.2.1").verdict, Verdict::held_off);

    for (int i = 0; i < Throttle::kFailures; ++i)
        gate_.Local(Kind::sign_up).Failed("192.0.2.2");
    EXPECT_TRUE(gate_.HeldOff(Kind::sign_up, "192.0.2.2"));
    EXPECT_FALSE(gate_.HeldOff(Kind::sign_on, "192.0.2.2")) << "making accounts is no failed sign-on";
    EXPECT_EQ(Begin(Kind::sign_on, "192.0.2.2").verdict, Verdict::allowed);
    EXPECT_FALSE(gate_.HeldOff(Kind::sign_on, "192.0.2.3"));
}

TEST_F(SignOnGateTest, AnAddressHeldOffHereAsksNoOtherNode) {
    for (int i = 0; i < Throttle::kFailures; ++i)
        gate_.Local(Kind::sign_on).Failed("192.0.2.1");
    SignOnGate::Taken taken = Begin(Kind::sign_on, "192.0.2.1");
    EXPECT_EQ(taken.verdict, Verdict::held_off);
    taken.ticket.Finish(true);
    EXPECT_TRUE(tries_.calls.empty());
}

TEST_F(SignOnGateTest, ATryIsFinishedOnceUnderTheTokenItWasTakenWith) {
    SignOnGate::Taken taken = Begin(Kind::sign_on, "192.0.2.1");
    ASSERT_EQ(taken.verdict, Verdict::allowed);
    SignOnGate::Ticket moved = std::move(taken.ticket);
    taken.ticket.Finish(true);  // moved from: nothing to finish
    moved.Finish(false);
    moved.Finish(true);
    ASSERT_EQ(tries_.calls.size(), 2u);
    EXPECT_EQ(tries_.calls[0].what, "try");
    EXPECT_EQ(tries_.calls[0].kind, "signon");
    EXPECT_EQ(tries_.calls[0].token.size(), 32u);
    EXPECT_EQ(tries_.calls[1],
              (RecordedTries::Call{"finish", "signon", "192.0.2.1", tries_.calls[0].token, false}));
    EXPECT_EQ(Begin(Kind::sign_up, "192.0.2.1").verdict, Verdict::allowed);
    EXPECT_EQ(tries_.calls.back().kind, "signup") << "new accounts are counted apart";
    EXPECT_NE(tries_.calls.back().token, tries_.calls[0].token);
}

TEST_F(SignOnGateTest, WhatTheOtherNodesAnswerIsTheVerdictAndOnlyAnAllowedTryIsFinished) {
    struct Case {
        std::optional<SharedTries::Result> answer;
        Verdict verdict;
        Refusal refusal;
    };
    for (const Case &c : {Case{SharedTries::Result::held_off, Verdict::held_off, Refusal::held_off},
                          Case{SharedTries::Result::busy, Verdict::busy, Refusal::checks_waiting},
                          Case{std::nullopt, Verdict::unreachable, Refusal::redis_unavailable}}) {
        tries_.calls.clear();
        tries_.answer = c.answer;
        SignOnGate::Taken taken = Begin(Kind::sign_on, "192.0.2.9");
        EXPECT_EQ(taken.verdict, c.verdict);
        EXPECT_EQ(RefusalOf(taken.verdict), c.refusal);
        taken.ticket.Finish(true);
        EXPECT_EQ(tries_.calls.size(), 1u) << "a try not taken is not finished";
    }
}

TEST_F(SignOnGateTest, AFailureWithoutACheckCountsHereAndOnEveryNode) {
    for (int i = 0; i < Throttle::kFailures; ++i)
        gate_.Failed("192.0.2.1");
    EXPECT_TRUE(gate_.HeldOff(Kind::sign_on, "192.0.2.1"));
    ASSERT_EQ(tries_.calls.size(), static_cast<std::size_t>(Throttle::kFailures));
    EXPECT_EQ(tries_.calls[0], (RecordedTries::Call{"failed", "signon", "192.0.2.1", {}, true}));
}

TEST_F(SignOnGateTest, OneNodeAloneAllowsWhatThisNodeAllows) {
    std::unique_ptr<OtherNodesSet> alone = OnThisNodeOnly();
    SignOnGate gate(sign_ons_, alone->Get().tries);
    std::optional<SignOnGate::Taken> taken;
    asio::co_spawn(io_, gate.Begin(Kind::sign_on, "192.0.2.1"),
                   [&](std::exception_ptr, SignOnGate::Taken t) { taken = std::move(t); });
    io_.run();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->verdict, Verdict::allowed);
    taken->ticket.Finish(true);
    EXPECT_FALSE(gate.HeldOff(Kind::sign_on, "192.0.2.1")) << "the local throttle counts in the password queue";
}

// Whatever the service's state caused looks alike to a client of either
// kind: unavailable on the sign-on port, the busy page on the web.
TEST(SignOnRefusals, TheServicesFaultsAreUnavailableOnBothAndTheClientsAreTold) {
    for (Refusal r : {Refusal::checks_waiting, Refusal::unavailable, Refusal::store_failure,
                      Refusal::redis_unavailable, Refusal::no_node, Refusal::not_in_cluster,
                      Refusal::account_changed}) {
        EXPECT_EQ(Describe(r).code, oscar::kAuthUnavailable) << Describe(r).log;
        for (WebForm form : {WebForm::sign_in, WebForm::sign_up}) {
            EXPECT_EQ(DescribeForWeb(r, form).status, 503) << Describe(r).log;
            EXPECT_EQ(DescribeForWeb(r, form).message, kWebBusy);
        }
    }
    EXPECT_EQ(DescribeForWeb(Refusal::held_off, WebForm::sign_in).status, 429);
    EXPECT_EQ(DescribeForWeb(Refusal::held_off, WebForm::sign_up).status, 429);
    EXPECT_NE(DescribeForWeb(Refusal::held_off, WebForm::sign_in).message,
              DescribeForWeb(Refusal::held_off, WebForm::sign_up).message);
    EXPECT_EQ(DescribeForWeb(Refusal::wrong_password, WebForm::sign_in).status, 200);
    EXPECT_EQ(DescribeForWeb(Refusal::suspended, WebForm::sign_in).status, 403);
    EXPECT_EQ(Describe(Refusal::held_off).code, oscar::kAuthHeldOff);
    EXPECT_EQ(Describe(Refusal::wrong_password).code, oscar::kAuthBadPassword);
    EXPECT_EQ(Describe(Refusal::suspended).code, oscar::kAuthSuspended);
}

}  // namespace
}  // namespace bwl
