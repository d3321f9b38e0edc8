// Every Redis key and sharded channel of the cluster, named once, each with
// its hash tag (the part in braces decides its slot, cluster/key_slot.h):
//
//   tag {nodes}: the registry, one slot, so that the hand-out script sees
//   every node at once
//     bwl:{nodes}:list            the node names
//     bwl:{nodes}:node:NAME       hash: bos (host:port), sessions, token (of
//                                 the process); expires unless the node beats
//     bwl:{nodes}:pending:NAME    sorted set: cookies issued for the node and
//                                 not yet used, scored by when they expire
//     bwl:{nodes}:cookie:HEX      node, issue time, normal name and holder of
//                                 a cookie: taken once, within 30 s
//     bwl:{nodes}:revoked:NORMAL  when the account last changed (60 s)
//     bwl:{nodes}:all             channel to every node: hello, bye, an
//                                 account changed
//   tag {NAME} of a node
//     bwl:members:{NAME}          hash: normal -> registered name of every
//                                 member online on the node (the people page)
//     bwl:node:{NAME}             channel to the node: acknowledgements and
//                                 refusals of its messages, gone
//   tag {NORMAL} of a member
//     bwl:member:{NORMAL}         hash: node (empty while offline), token,
//                                 name, session (a number that only grows)
//     bwl:to:{NORMAL}             channel to the member's node, subscribed by
//                                 the node holding it: messages, kick, mail
//     bwl:presence:{NORMAL}       channel of its arrivals and departures,
//                                 subscribed by the nodes that have watchers
//                                 of it
//     bwl:msg:{NORMAL}:NODE:SEQ   a message to it: the node that took it, or
//                                 "mail" when its sender kept it (20 s)
//   tag {KIND:ADDRESS} of an address's tries
//     bwl:tries:, bwl:checking:, bwl:held:{KIND:ADDRESS}
//   tag {ID} of a web session, and {NORMAL} of its member's index
//     bwl:web:{ID}                a member's web session
//     bwl:websessions:{NORMAL}    the ids of a member's web sessions
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bwl::keys {

inline std::string Tagged(std::string_view prefix, std::string_view tag, std::string_view rest = {}) {
    std::string key(prefix);
    key += '{';
    key += tag;
    key += '}';
    key += rest;
    return key;
}

inline std::string NodeList() { return "bwl:{nodes}:list"; }
inline std::string NodeKey(std::string_view node) { return "bwl:{nodes}:node:" + std::string(node); }
inline std::string Cookie(std::string_view hex) { return "bwl:{nodes}:cookie:" + std::string(hex); }
inline std::string Revoked(std::string_view normal) { return "bwl:{nodes}:revoked:" + std::string(normal); }
inline std::string AllNodes() { return "bwl:{nodes}:all"; }

inline std::string Members(std::string_view node) { return Tagged("bwl:members:", node); }
inline std::string ToNode(std::string_view node) { return Tagged("bwl:node:", node); }

inline std::string Member(std::string_view normal) { return Tagged("bwl:member:", normal); }
inline std::string ToMember(std::string_view normal) { return Tagged("bwl:to:", normal); }
inline std::string Presence(std::string_view normal) { return Tagged("bwl:presence:", normal); }
// The records of messages to the member: who took each, or that its sender
// kept it as mail; each named by its sender node and number after the prefix.
inline std::string Messages(std::string_view normal) { return Tagged("bwl:msg:", normal); }
inline std::string Message(std::string_view normal, std::string_view node, std::uint64_t seq) {
    return Messages(normal) + ":" + std::string(node) + ":" + std::to_string(seq);
}
inline constexpr std::string_view kPresencePrefix = "bwl:presence:{";

inline std::string Tries(std::string_view tag) { return Tagged("bwl:tries:", tag); }
inline std::string Checking(std::string_view tag) { return Tagged("bwl:checking:", tag); }
inline std::string Held(std::string_view tag) { return Tagged("bwl:held:", tag); }

inline std::string WebSession(std::string_view id) { return Tagged("bwl:web:", id); }
inline std::string WebSessionsOf(std::string_view normal) { return Tagged("bwl:websessions:", normal); }

}  // namespace bwl::keys
