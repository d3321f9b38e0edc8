/*
 * Keeps the sessions signed on to this node, tells members when their buddies come and go, and
 * brings each instant message to a session, to another node or to the recipient's mailbox. A
 * session enters with Begin, counts as online from Ready and goes with Leave. Store work runs as a
 * job with a completion, which looks its session up again by peer and id because that may have
 * ended meanwhile. Messages for the store gather in one outbox per recipient, and while that
 * outbox exists later messages queue behind it, which keeps them in order. The tables have no
 * lock, so calls, completions and timers must come one at a time. A null elsewhere_ means there
 * are no other nodes to ask or tell.
 */
#include "core/hub.h"

#include <algorithm>
#include <strings.h>

#include "core/bot.h"
#include "base/log_text.h"
#include "base/names.h"
#include "wire/oscar_frames.h"

namespace bwl {
namespace {

// Sessions, watchers and outboxes are looked up by normal name, so the bot's is worked out once
// for those comparisons.
const std::string kBotNormal = NormalName(kBotName);

constexpr std::chrono::milliseconds kBotPause{700};
// A store that failed is tried again for the mail it owes after this long.
constexpr std::chrono::milliseconds kMailRetry{1000};
// Letters written to one mailbox in one job.
constexpr std::size_t kLettersPerWrite = 500;

// The last part stays empty: it is filled for frames that carry an instant message, as in
// DeliverHereOrKeep.
OutFrame Snac(std::vector<std::uint8_t> payload) { return OutFrame{oscar::kChannelSnac, std::move(payload), {}}; }

std::string ImSubject(std::string_view from) { return "Instant message from " + std::string(from); }

}  // namespace

Hub::Hub(StoreWorkers &store, Scheduler scheduler, Logger logger, HubOptions options)
    : store_(store), scheduler_(std::move(scheduler)), log_(std::move(logger)), options_(options) {}

void Hub::StoreFailed(std::string_view what, std::exception_ptr e) {
    // An unreachable store is said once, by the store's own threads.
    try {
        // Rethrown to learn its type. The pointer must hold an exception; rethrowing a null one is
        // undefined.
        std::rethrow_exception(e);
    } catch (const StoreUnreachable &) {
    } catch (const std::exception &x) {
        log_("store failure while " + std::string(what) + ": " + LogText(x.what()));
    }
}

void Hub::CountIm(Metrics::Im result) {
    if (options_.metrics)
        options_.metrics->ImSent(result);
}

Hub::Session *Hub::Find(Peer &peer) {
    auto it = sessions_.find(&peer);
    return it == sessions_.end() ? nullptr : &it->second;
}

// For completions and timers that come late. A new session may sit at the same peer address by
// then, and the id tells the two apart. A letter without a sender (null, 0) finds nothing, as
// sessions are keyed by the addresses of real peers.
Hub::Session *Hub::Find(Peer *peer, std::uint64_t id) {
    auto it = sessions_.find(peer);
    return it == sessions_.end() || it->second.id != id ? nullptr : &it->second;
}

bool Hub::Busy(Peer &peer) {
    Session *s = Find(peer);
    return s != nullptr && s->waiting > 0;
}

// Runs `idle` at once when no request is open, else keeps it for Answered or Leave to run. One
// callback is held per session: a second call replaces the first.
void Hub::WhenIdle(Peer &peer, std::function<void()> idle) {
    Session *s = Find(peer);
    if (s == nullptr || s->waiting == 0) {
        idle();
        return;
    }
    s->idle = std::move(idle);
}

// One request of the session has its answer (sent already, when it has one).
void Hub::Answered(Peer *peer, std::uint64_t id) {
    Session *s = Find(peer, id);
    // The count drops inside this test, so the order of its parts matters. From 2 it goes to 1 and
    // returns; from 1 it goes to 0 and the callback runs, if there is one. The test for zero
    // before it keeps the count from going below.
    if (s == nullptr || s->waiting == 0 || --s->waiting > 0 || !s->idle)
        return;
    // Taken out of the session before the call, because the callback may end the session or set a
    // new callback.
    auto idle = std::move(s->idle);
    s->idle = nullptr;
    idle();
}

// A session between Begin and Ready is not found here, so messages for it go the way of those for
// an absent member.
Hub::Session *Hub::FindOnline(std::string_view normal) {
    auto it = by_name_.find(normal);
    if (it == by_name_.end())
        return nullptr;
    Session *s = Find(*it->second);
    return s != nullptr && s->online ? s : nullptr;
}

// Answers with the name as registered, for showing to a client. The bot comes first as it has no
// session, then this node, and the other nodes last.
std::optional<std::string> Hub::OnlineName(std::string_view normal) {
    if (normal == kBotNormal)
        return std::string(kBotName);
    if (Session *s = FindOnline(normal))
        return s->name;
    if (elsewhere_)
        return elsewhere_->Online(normal);
    return std::nullopt;
}

// Copied: a watcher whose queue overflows leaves the hub while we notify.
void Hub::NotifyWatchers(const std::string &normal, bool arrived, const std::string &name, Peer *except) {
    auto it = watchers_.find(normal);
    if (it == watchers_.end())
        return;
    std::set<std::string> owners = it->second;
    for (const std::string &owner : owners)
        if (Session *w = FindOnline(owner); w != nullptr && w->peer != except)
            Notify(*w, arrived, name);
}

// Makes the session known without putting it online: watchers hear nothing and no message is
// delivered to it until Ready.
void Hub::Begin(Peer &peer, std::string_view account, const std::vector<std::string> &buddies) {
    if (elsewhere_ && elsewhere_->Fenced()) {
        peer.End(EndReason::lost_cluster);
        return;
    }
    Session s;
    // Drawn from the same counter as the ids of pending bot answers, so it differs from that of an
    // earlier session on this peer.
    s.id = next_id_++;
    s.peer = &peer;
    s.name = std::string(account);
    s.normal = NormalName(account);
    // The bucket starts full, so a new session has its whole burst.
    s.tokens = options_.message_burst;
    s.refilled = std::chrono::steady_clock::now();
    for (const std::string &buddy : buddies)
        s.buddies.push_back(NormalName(buddy));
    auto it = by_name_.find(s.normal);
    if (it != by_name_.end() && it->second != &peer) {
        // The older session departs before the new one arrives.
        Peer *older = it->second;
        Leave(*older);
        older->End(EndReason::newer_sign_on);
    }
    // Set after the older session has left, since Leave removes the name's entry when it still
    // points to the older peer.
    by_name_[s.normal] = &peer;
    sessions_[&peer] = std::move(s);
}

bool Hub::EndMember(std::string_view name, EndReason reason) {
    auto it = by_name_.find(NormalName(name));
    if (it == by_name_.end())
        return false;
    // Read before Leave, which erases the entry `it` points to. Leave goes first, so the hub no
    // longer knows the peer when it is told to end.
    Peer *peer = it->second;
    Leave(*peer);
    peer->End(reason);
    return true;
}

void Hub::Ready(Peer &peer) {
    Session *s = Find(peer);
    if (s == nullptr || s->online)
        return;
    // Set before the loop, so that members who list themselves find themselves online in it.
    s->online = true;
    for (const std::string &buddy : s->buddies) {
        Watch(s->normal, buddy);
        if (auto name = OnlineName(buddy))
            peer.Deliver(Snac(oscar::BuddyArrived(*name)));
    }
    std::string normal = s->normal, name = s->name;
    // The member's own peer is left out: one who lists itself was told of its arrival in the loop
    // above and would hear it twice.
    NotifyWatchers(normal, true, name, &peer);
    if (elsewhere_)
        elsewhere_->Arrived(name);
    if (Session *again = Find(peer))
        MailCount(*again, true);
}

void Hub::AddBuddies(Peer &peer, std::vector<std::string> buddies, std::uint32_t request_id) {
    Session *s = Find(peer);
    if (s == nullptr)
        return;
    std::size_t before = buddies.size();
    // Bad names are dropped and answered with one error however many there are; the good ones go
    // on.
    std::erase_if(buddies, [](const std::string &buddy) { return !IsValidScreenName(buddy); });
    if (buddies.size() != before)
        peer.Deliver(Snac(oscar::ErrorSnac(0x0003, request_id, oscar::kErrorInvalidName)));
    if (buddies.empty())
        return;
    // Matched by Answered when the completion ends. Until then Busy is true and a callback given
    // to WhenIdle waits.
    s->waiting++;
    // The list is read once, and the cap checked here, so that a full list
    // costs no write however many names come.
    store_.Submit(s->normal, [owner = s->name, buddies](Store &store) {
        // Held in normal form, so that another spelling of a listed buddy is found as already
        // there.
        std::set<std::string> listed;
        for (const std::string &b : store.Buddies(owner))
            listed.insert(NormalName(b));
        std::vector<Store::BuddyResult> results;
        for (const std::string &buddy : buddies) {
            std::string normal = NormalName(buddy);
            // Checked against the list as it grows. With one place left, a new name given twice
            // and then another new one come out as added, already and full.
            Store::BuddyResult r = listed.contains(normal)        ? Store::BuddyResult::already
                                   : listed.size() >= kBuddyListMax ? Store::BuddyResult::full
                                                                    : store.AddBuddy(owner, buddy);
            // Every result becomes no_account, even for names added before it, so the completion
            // stops at its first one and announces nobody.
            if (r == Store::BuddyResult::no_account)
                return std::vector<Store::BuddyResult>(buddies.size(), r);
            if (r == Store::BuddyResult::added)
                listed.insert(std::move(normal));
            results.push_back(r);
        }
        return results;
    }, [this, peer = &peer, id = s->id, buddies, request_id](std::exception_ptr e,
                                                            std::vector<Store::BuddyResult> results) {
        // Calls Answered on whichever return is taken, and after the answers below have been sent,
        // so an idle callback does not run ahead of them.
        struct Done {
            Hub *hub;
            Peer *peer;
            std::uint64_t id;
            ~Done() { hub->Answered(peer, id); }
        } done{this, peer, id};
        Session *s = Find(peer, id);
        if (s == nullptr)
            return;  // gone meanwhile: the buddies are stored for its next sign-on
        if (e) {
            StoreFailed("adding buddies for " + s->name, e);
            peer->Deliver(Snac(oscar::ErrorSnac(0x0003, request_id, oscar::kErrorUnavailable)));
            return;
        }
        bool full = false;
        for (std::size_t i = 0; i < buddies.size() && i < results.size(); i++) {
            if (results[i] == Store::BuddyResult::full)
                full = true;
            if (results[i] == Store::BuddyResult::no_account)
                return;  // removed while signed on: its session is being ended
            // A buddy listed already goes on too: the client asked for it and is told if it is
            // online.
            if (results[i] != Store::BuddyResult::added && results[i] != Store::BuddyResult::already)
                continue;
            std::string normal = NormalName(buddies[i]);
            if (results[i] == Store::BuddyResult::added) {
                // Kept also for a session that is not online yet: Ready starts the watches from
                // this list.
                s->buddies.push_back(normal);
                if (s->online)
                    Watch(s->normal, normal);
            }
            if (!s->online)
                continue;
            if (auto name = OnlineName(normal))
                peer->Deliver(Snac(oscar::BuddyArrived(*name)));
            // A watcher whose queue overflowed has left the hub meanwhile.
            s = Find(peer, id);
            if (s == nullptr)
                return;
        }
        // Told once, after the arrivals, however many names found no room.
        if (full)
            peer->Deliver(Snac(oscar::ErrorSnac(0x0003, request_id, oscar::kErrorListFull)));
    });
}

void Hub::SendIm(Peer &peer, std::string_view recipient, std::string_view text, std::uint32_t request_id) {
    // A fenced node's sessions are ending; this one's too.
    if (elsewhere_ && elsewhere_->Fenced())
        return;
    Session *s = Find(peer);
    if (s == nullptr)
        return;
    std::string from = s->name;
    // Built just to learn whether the message fits a frame, and thrown away. The later steps rely
    // on this: when building fails there, they drop the message without a word to the sender.
    if (!oscar::IncomingIm(from, text)) {
        CountIm(Metrics::Im::refused);
        peer.Deliver(Snac(oscar::ErrorSnac(0x0004, request_id, oscar::kErrorTooLarge)));
        return;
    }
    // Comes before the bot is looked for, so messages to the bot use up tokens as well.
    if (!WithinRate(*s)) {
        CountIm(Metrics::Im::refused);
        peer.Deliver(Snac(oscar::ErrorSnac(0x0004, request_id, oscar::kErrorRateLimited)));
        return;
    }
    if (NormalName(recipient) == kBotNormal) {
        CountIm(Metrics::Im::delivered);
        std::uint64_t id = next_id_++;
        // The answer waits in this table rather than in the timer, so that EndAll can still keep
        // it as mail. The timer carries just the id and does nothing when the entry has gone.
        bot_replies_.emplace(id, PendingBotReply{from, BotReply(text, std::chrono::system_clock::now())});
        scheduler_(kBotPause, [this, id] {
            auto it = bot_replies_.find(id);
            if (it == bot_replies_.end())
                return;  // kept as mail at shutdown already
            PendingBotReply reply = std::move(it->second);
            bot_replies_.erase(it);
            // An empty Letter has sender id 0: nobody is told of a refusal, and the message is
            // left out of the counts, as the bot is no session.
            DeliverIm(kBotName, reply.to, reply.text, Letter{});
        });
        return;
    }
    DeliverIm(from, recipient, text, Letter{{}, &peer, s->id, request_id});
}

// A token bucket per sender: a burst is free, then so many a second. The log
// hears of a flood when it starts, not of every message in it.
bool Hub::WithinRate(Session &s) {
    // A rate of zero or less turns the limit off.
    if (options_.message_rate <= 0)
        return true;
    auto now = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(now - s.refilled).count();
    s.refilled = now;
    // Refilled by the time gone by, up to the burst. With a burst of 10, a rate of 2 and no tokens
    // left, 1.5 seconds bring 3; this message takes one and leaves 2.
    s.tokens = std::min(options_.message_burst, s.tokens + seconds * options_.message_rate);
    if (s.tokens >= 1) {
        s.tokens -= 1;
        // The flood counts as over once half the burst is left again, 5 tokens of 10. Clearing it
        // at the first message let through would log a sender who hovers at the limit again and
        // again.
        if (s.limited && s.tokens >= options_.message_burst / 2)
            s.limited = false;
        return true;
    }
    if (!s.limited) {
        s.limited = true;
        log_("limiting " + s.name + ": over " + std::to_string(static_cast<int>(options_.message_rate)) +
             " messages a second; further ones are refused until it slows down");
    }
    return false;
}

void Hub::Refuse(const Letter &letter, std::uint16_t code) {
    // Id 0 marks a letter nobody waits for: the bot's, or one accepted before. Any other refusal
    // is counted even if its sender has left by now.
    if (letter.sender_id == 0)
        return;
    CountIm(Metrics::Im::refused);
    if (Session *sender = Find(letter.sender, letter.sender_id))
        sender->peer->Deliver(Snac(oscar::ErrorSnac(0x0004, letter.request_id, code)));
}

void Hub::DeliverIm(std::string_view from, std::string_view to, std::string_view text, Letter letter) {
    // A recipient with an outbox here is not looked for on other nodes: earlier messages are still
    // on their way to the store, and this one would overtake them. Forward stands last in the
    // condition because it is the step that acts; when it returns false the message is handled
    // here.
    std::string normal = NormalName(to);
    letter.im = OutFrame::Im{std::string(from), std::string(text)};
    // Not here: whichever node holds the recipient delivers it, or keeps it
    // as mail. (SendIm has refused a message too large for a frame already.)
    // What comes back needs only who to tell: the message itself stays with
    // the other nodes until they answer.
    if (elsewhere_ != nullptr && FindOnline(normal) == nullptr && !outboxes_.contains(normal) &&
        elsewhere_->Forward(letter.im, normal,
                            [this, sender = letter.sender, id = letter.sender_id, request = letter.request_id,
                             to = std::string(to)](Elsewhere::Fate fate, std::uint16_t code, const OutFrame::Im &im) {
                                switch (fate) {
                                case Elsewhere::Fate::heard:
                                    if (id != 0)
                                        CountIm(Metrics::Im::delivered);
                                    break;
                                case Elsewhere::Fate::refused:
                                    // The letter is put together again without its text, as Refuse
                                    // needs just the sender, the id and the request.
                                    Refuse(Letter{{}, sender, id, request}, code);
                                    break;
                                case Elsewhere::Fate::nobody:
                                    // Goes straight to the local step, not back through DeliverIm,
                                    // which could forward it once more. The recipient may have
                                    // signed on here meanwhile, so that step looks again.
                                    DeliverHereOrKeep(NormalName(to), to, Letter{im, sender, id, request});
                                    break;
                                }
                            }))
        return;
    DeliverHereOrKeep(normal, to, std::move(letter));
}

// The local end of a message: delivered to an online session, refused to its sender, or put in the
// recipient's outbox. A sender's letter is counted once, when its fate is known.
void Hub::DeliverHereOrKeep(const std::string &normal, std::string_view to, Letter letter) {
    Session *r = FindOnline(normal);
    // An online recipient still gets mail while its outbox exists, for direct delivery would pass
    // the messages being written.
    if (r != nullptr && !outboxes_.contains(normal)) {
        if (letter.sender_id != 0 && FullAndWaiting(*r)) {
            Refuse(letter, oscar::kErrorMailboxFull);
            return;
        }
        auto payload = oscar::IncomingIm(letter.im.from, letter.im.text);
        if (!payload)
            return;  // refused to the sender before it got here
        // The message is copied into the frame, not moved, because it is needed again below if the
        // peer does not take it.
        OutFrame frame{oscar::kChannelSnac, std::move(*payload), letter.im};
        if (r->peer->Deliver(std::move(frame))) {
            if (letter.sender_id != 0)
                CountIm(Metrics::Im::delivered);
            return;
        }
        // The recipient's queue is full and it is being disconnected: the
        // message is kept like any other it had not received.
        if (letter.sender_id != 0)
            CountIm(Metrics::Im::kept_as_mail);
        KeepAsMail(r->name, {letter.im});
        return;
    }
    // For the store. A store that is behind refuses at once rather than
    // holding a message its sender believes kept.
    if (letter.sender_id != 0 &&
        (outbox_count_ >= options_.outbox_max || store_.Lag() > options_.store_lag_max || !store_.Reachable())) {
        // Just a letter with a sender can end here. One without is taken however far behind the
        // store is, since nobody could be told of its loss.
        Refuse(letter, oscar::kErrorUnavailable);
        return;
    }
    // Matched by Answered in Written, so the sender's session stays busy until the write has an
    // outcome.
    if (Session *sender = Find(letter.sender, letter.sender_id))
        sender->waiting++;
    Outbox &box = outboxes_[normal];
    // An empty owner means the outbox is new. It gets the registered name when the recipient is
    // online here, else the name as the sender wrote it; the store job looks up the account from
    // it.
    if (box.owner.empty())
        box.owner = r != nullptr ? r->name : std::string(to);
    box.letters.push_back(std::move(letter));
    // Counts the letters of all outboxes, those being written included. Written takes them off
    // again, and outbox_max is tested against this sum.
    outbox_count_++;
    Flush(normal);
}

// Takes messages that were accepted already, so they skip the tests for a slow store and a full
// mailbox. They line up behind what the outbox holds, in the order given.
void Hub::KeepAsMail(std::string_view owner, const std::vector<OutFrame::Im> &undelivered) {
    if (undelivered.empty())
        return;
    std::string normal = NormalName(owner);
    Outbox &box = outboxes_[normal];
    if (box.owner.empty())
        box.owner = std::string(owner);
    for (const OutFrame::Im &im : undelivered)
        box.letters.push_back(Letter{im, nullptr, 0, 0});
    outbox_count_ += undelivered.size();
    Flush(normal);
}

// One write at a time per outbox; what gathers meanwhile goes in the next.
void Hub::Flush(const std::string &normal) {
    auto it = outboxes_.find(normal);
    if (it == outboxes_.end())
        return;
    Outbox &box = it->second;
    // After a failure the box rests until the retry timer clears its flag. Letters that come in
    // between wait behind the older ones.
    if (box.writing || box.retry_scheduled)
        return;
    if (box.letters.empty()) {
        // The box must go once it is empty: while it exists, messages for this member are sent to
        // the store even when the member is online.
        outboxes_.erase(it);
        return;
    }
    box.writing = true;
    // A long queue goes in several jobs, one after the other: 1200 letters as 500, 500 and 200.
    // The count is handed to Written, as more letters may have joined by then.
    std::size_t count = std::min(box.letters.size(), kLettersPerWrite);
    struct Item {
        std::string from, text;
        bool checked;
    };
    std::vector<Item> items;
    for (std::size_t i = 0; i < count; i++) {
        const Letter &l = box.letters[i];
        // The job gets copies, and the letters stay in the box until Written, so that a failed
        // write can be tried again.
        items.push_back(Item{l.im.from, l.im.text, l.sender_id != 0});
    }
    std::size_t cap = options_.mailbox_max;
    store_.Submit(normal, [owner = box.owner, items = std::move(items), cap](Store &store) {
        std::vector<Kept> kept;
        std::optional<Account> account = store.FindAccount(owner);
        for (const Item &item : items) {
            if (!account) {
                kept.push_back(Kept::unknown);
                continue;
            }
            // Accepted letters pass 0 in place of the cap, which FullAndWaiting too reads as no
            // limit.
            bool stored = store.AddMail(account->name, item.from, ImSubject(item.from), item.text,
                                        item.checked ? cap : 0)
                              .has_value();
            kept.push_back(stored ? Kept::kept : Kept::full);
        }
        return kept;
    }, [this, normal, count](std::exception_ptr e, std::vector<Kept> kept) {
        Written(normal, count, e, std::move(kept));
    });
}

// Settles the first `count` letters of the outbox, the ones the job took; any that came meanwhile
// stand behind them. Each sender gets its refusal, if any, before Answered, so the error is out
// when the idle callback runs.
void Hub::Written(const std::string &normal, std::size_t count, std::exception_ptr error, std::vector<Kept> kept) {
    auto it = outboxes_.find(normal);
    if (it == outboxes_.end())
        return;
    Outbox &box = it->second;
    box.writing = false;
    std::string owner = box.owner;
    if (error) {
        StoreFailed("keeping " + std::to_string(count) + " message(s) as mail for " + owner, error);
        // The senders who still wait hear of the failure; what was accepted
        // already stays, in order, for the next try.
        std::deque<Letter> accepted;
        for (std::size_t i = 0; i < count; i++) {
            Letter &l = box.letters[i];
            if (l.sender_id != 0) {
                Refuse(l, oscar::kErrorUnavailable);
                Answered(l.sender, l.sender_id);
            } else {
                accepted.push_back(std::move(l));
            }
        }
        box.letters.erase(box.letters.begin(), box.letters.begin() + static_cast<std::ptrdiff_t>(count));
        // With 5 letters written, 3 of them with senders and 2 accepted, the sum falls by 3. The 2
        // go back to the front, ahead of newer letters, so the order holds.
        outbox_count_ -= count - accepted.size();
        box.letters.insert(box.letters.begin(), std::make_move_iterator(accepted.begin()),
                           std::make_move_iterator(accepted.end()));
        if (!accepted.empty()) {
            box.retry_scheduled = true;
            scheduler_(kMailRetry, [this, normal] {
                auto again = outboxes_.find(normal);
                if (again == outboxes_.end())
                    return;
                again->second.retry_scheduled = false;
                Flush(normal);
            });
            return;
        }
        // Nothing is owed from the failed batch, so letters that came during the write are tried
        // without a pause.
        Flush(normal);
        return;
    }
    bool any = false;
    for (std::size_t i = 0; i < count; i++) {
        const Letter &l = box.letters[i];
        // A letter the job gave no result for counts as unknown rather than kept.
        Kept k = i < kept.size() ? kept[i] : Kept::unknown;
        if (k == Kept::kept) {
            any = true;
            if (l.sender_id != 0)
                CountIm(Metrics::Im::kept_as_mail);
        } else if (l.sender_id != 0) {
            Refuse(l, k == Kept::unknown ? oscar::kErrorUnknownRecipient : oscar::kErrorMailboxFull);
        } else if (l.im.from == kBotName) {
            log_("the bot's answer to " + owner + " was not kept: " + (k == Kept::unknown ? "no account" : "mailbox full"));
        }
        if (l.sender_id != 0)
            Answered(l.sender, l.sender_id);
    }
    box.letters.erase(box.letters.begin(), box.letters.begin() + static_cast<std::ptrdiff_t>(count));
    outbox_count_ -= count;
    // One notice for the whole batch, so the recipient's mail is counted once and not per letter.
    if (any)
        MailArrived(owner);
    Flush(normal);
}

void Hub::StoredList(Peer &peer, std::uint16_t family, std::uint32_t request_id) {
    Session *s = Find(peer);
    if (s == nullptr) {
        // A peer without a session still gets an answer, an empty list.
        peer.Deliver(Snac(oscar::StoredList({})));
        return;
    }
    s->waiting++;
    // Read from the store because the session holds its buddies in normal form, not as they were
    // entered.
    store_.Submit(s->normal, [owner = s->name](Store &store) { return store.Buddies(owner); },
                  [this, peer = &peer, id = s->id, family, request_id](std::exception_ptr e,
                                                                       std::vector<std::string> buddies) {
                      Session *s = Find(peer, id);
                      if (s == nullptr)
                          return;
                      if (e) {
                          StoreFailed("reading the buddy list of " + s->name, e);
                          peer->Deliver(Snac(oscar::ErrorSnac(family, request_id, oscar::kErrorUnavailable)));
                      } else {
                          peer->Deliver(Snac(oscar::StoredList(buddies)));
                      }
                      Answered(peer, id);
                  });
}

void Hub::Leave(Peer &peer) {
    auto it = sessions_.find(&peer);
    if (it == sessions_.end())
        return;
    Session s = std::move(it->second);
    // Out of both tables before any callback or notice, so a second Leave for the peer, made from
    // one of them, returns at once.
    sessions_.erase(it);
    auto named = by_name_.find(s.normal);
    // The name may belong to another peer by now; that entry must stay.
    if (named != by_name_.end() && named->second == &peer)
        by_name_.erase(named);
    if (s.idle)
        s.idle();  // nothing is waited for any more
    // Such a session was not announced and watches nobody, so there is nothing to take back.
    if (!s.online)
        return;
    // Its own watches go first, so that a member who lists itself is no longer among those to
    // notify.
    Unwatch(s);
    NotifyWatchers(s.normal, false, s.name, nullptr);
    if (elsewhere_)
        elsewhere_->Departed(s.name);
}

void Hub::MailArrived(std::string_view owner) {
    std::string normal = NormalName(owner);
    if (Session *s = FindOnline(normal))
        MailCount(*s, false);
    else if (elsewhere_)
        elsewhere_->MailArrived(normal);
}

void Hub::MailRemoved(std::string_view owner) {
    // Counts again without telling the client: the new total is for FullAndWaiting, which would
    // otherwise go on refusing messages to a mailbox that has room again.
    if (Session *s = FindOnline(NormalName(owner)))
        MailCount(*s, false, false);
}

// Looks at this node alone, where MailArrived would tell the other nodes and could send the news
// round in circles.
void Hub::MailArrivedHere(std::string_view normal) {
    if (Session *s = FindOnline(normal))
        MailCount(*s, false);
}

// What another node says comes late: a member who is online here meanwhile
// is what its watchers here see.
void Hub::RemoteArrived(std::string_view name) {
    std::string normal = NormalName(name);
    if (FindOnline(normal) == nullptr)
        NotifyWatchers(normal, true, std::string(name), nullptr);
}

void Hub::RemoteDeparted(std::string_view name) {
    std::string normal = NormalName(name);
    if (FindOnline(normal) == nullptr)
        NotifyWatchers(normal, false, std::string(name), nullptr);
}

// Takes a message that another node forwarded. A code means it is refused and the sender is to be
// told; nothing means that this node has dealt with it, by delivery or by its outbox.
std::optional<std::uint16_t> Hub::TakeRemoteIm(const OutFrame::Im &im, std::string_view to_normal) {
    Session *r = FindOnline(to_normal);
    if (r != nullptr && !outboxes_.contains(to_normal)) {
        if (FullAndWaiting(*r))
            return oscar::kErrorMailboxFull;
        auto payload = oscar::IncomingIm(im.from, im.text);
        if (!payload)
            return std::nullopt;  // its node refused it to the sender already
        if (r->peer->Deliver(OutFrame{oscar::kChannelSnac, std::move(*payload), im}))
            return std::nullopt;
        KeepAsMail(r->name, {im});
        return std::nullopt;
    }
    // Gone meanwhile, or mail for it is on its way to the store: kept, in order.
    KeepAsMail(r != nullptr ? r->name : std::string(to_normal), {im});
    return std::nullopt;
}

// True when a message would join others not yet received and, if they had to be kept, find no
// room. With mailbox_max 100 that takes 100 letters or more and something undelivered. A negative
// count is taken as not full, and a mailbox_max of 0 turns the test off.
bool Hub::FullAndWaiting(Session &recipient) {
    return options_.mailbox_max > 0 && recipient.mail >= 0 &&
           static_cast<std::size_t>(recipient.mail) >= options_.mailbox_max && recipient.peer->HasUndelivered();
}

// The bot is left out, unlike in OnlineNames, and the order is that of the table.
std::vector<std::string> Hub::LocalOnlineNames() const {
    std::vector<std::string> names;
    for (const auto &[peer, s] : sessions_)
        if (s.online)
            names.push_back(s.name);
    return names;
}

// `answers_request`: the count is part of the answer to the client's ready.
void Hub::MailCount(Session &session, bool answers_request, bool notify) {
    if (answers_request)
        session.waiting++;
    store_.Submit(session.normal,
                  [name = session.name](Store &store) { return std::pair(store.UnreadCount(name), store.MailCount(name)); },
                  [this, peer = session.peer, id = session.id, answers_request, notify](std::exception_ptr e,
                                                                                         std::pair<int, int> counts) {
                      Session *s = Find(peer, id);
                      if (s == nullptr)
                          return;
                      if (e) {
                          StoreFailed("counting the mail of " + s->name, e);  // the next mail tells it again
                      } else {
                          // The two counts serve different ends: the total is remembered for the
                          // test of a full mailbox, the unread ones are what the client is told,
                          // if there are any.
                          s->mail = counts.second;
                          if (notify && counts.first > 0)
                              peer->Deliver(Snac(oscar::MailCount(counts.first)));
                      }
                      if (answers_request)
                          Answered(peer, id);
                  });
}

std::vector<std::string> Hub::OnlineNames() const {
    std::vector<std::string> names{std::string(kBotName)};
    for (const auto &[peer, s] : sessions_)
        if (s.online)
            names.push_back(s.name);
    // The table is ordered by peer, which says nothing about names, so they are sorted here,
    // ignoring case.
    std::sort(names.begin(), names.end(),
              [](const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    return names;
}

// Lists sessions that are not online yet as well, and the bot not at all, as it has none.
std::vector<SessionInfo> Hub::Sessions() const {
    std::vector<SessionInfo> out;
    for (const auto &[peer, s] : sessions_)
        out.push_back({s.name, peer->Address(), peer->Since()});
    std::sort(out.begin(), out.end(), [](const SessionInfo &a, const SessionInfo &b) {
        return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    return out;
}

bool Hub::IsOnline(std::string_view name) const {
    std::string normal = NormalName(name);
    if (normal == kBotNormal)
        return true;
    // The steps of FindOnline, repeated because that method is not const.
    auto it = by_name_.find(normal);
    if (it != by_name_.end()) {
        auto s = sessions_.find(it->second);
        if (s != sessions_.end() && s->second.online)
            return true;
    }
    return elsewhere_ != nullptr && elsewhere_->Online(normal).has_value();
}

std::size_t Hub::EndAll(EndReason reason) {
    // Collected first, because Leave erases from the table the loop would be walking.
    std::vector<Peer *> peers;
    for (const auto &[peer, s] : sessions_)
        peers.push_back(peer);
    for (Peer *peer : peers) {
        // At shutdown the sessions are not taken out here, so this loop sends no departures to
        // their watchers.
        if (reason != EndReason::shutdown)
            Leave(*peer);
        peer->End(reason);
    }
    // Their timers would fire after the service stopped.
    for (auto &[id, reply] : bot_replies_)
        KeepAsMail(reply.to, {OutFrame::Im{std::string(kBotName), std::move(reply.text)}});
    // A timer that still fires finds its id gone and does nothing. The answers just went to the
    // outboxes, so the store must still take jobs when this is called.
    bot_replies_.clear();
    return peers.size();
}

void Hub::Watch(const std::string &owner_normal, const std::string &buddy_normal) {
    // The other nodes are asked about a name when its first watcher here appears, and not again
    // for the second. The bot is left out, as it is online everywhere.
    auto [it, first] = watchers_.try_emplace(buddy_normal);
    it->second.insert(owner_normal);
    if (first && elsewhere_ && buddy_normal != kBotNormal)
        elsewhere_->Watch(buddy_normal);
}

void Hub::Unwatch(const Session &session) {
    for (const std::string &buddy : session.buddies) {
        auto it = watchers_.find(buddy);
        // Met when a name stands twice in the list: the first pass removed the entry already.
        if (it == watchers_.end())
            continue;
        it->second.erase(session.normal);
        // The counterpart of Watch: the other nodes are told when the last watcher here has gone,
        // and not before.
        if (it->second.empty()) {
            watchers_.erase(it);
            if (elsewhere_ && buddy != kBotNormal)
                elsewhere_->Unwatch(buddy);
        }
    }
}

void Hub::Notify(Session &watcher, bool arrived, std::string_view who) {
    // A watcher whose queue overflows may have left the hub when this returns, so callers must
    // look it up again before they use it.
    watcher.peer->Deliver(Snac(arrived ? oscar::BuddyArrived(who) : oscar::BuddyDeparted(who)));
}

}  // namespace bwl
