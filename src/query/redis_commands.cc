/*
 * Expands a compact table of Redis commands into the map that Commands() hands out, converting
 * Redis-style arities into argument ranges that leave out the command name. The second half is a
 * small multi-pattern text replacer, with a ready instance that lower-cases ASCII letters. Both
 * shared objects are built on first use and then handed out as const references.
 */
#include "query/redis_commands.h"

#include <initializer_list>

namespace agent::query::redis {
namespace {

// One table line in the form the command list is easiest to write in; BuildCommands turns it into
// a Command. The name must be lower case, since it becomes the map key unchanged.
struct Row {
  const char* name;
  // Redis-style arity counting the command name; negative: at least |arity|;
  // 0: any number of arguments.
  int arity;
  // Copied unchanged into Command::digest without a check against arity, so a new row must name
  // positions that its arguments can have.
  std::initializer_list<int> digest;
  // May be left out of a row; an empty list marks a command without listed subcommands.
  std::initializer_list<const char*> sub = {};
};

// clang-format off
const Row kRows[] = {
    {"append", 3, {0}},          {"auth", 2, {}},               {"bgrewriteaof", 1, {}},
    {"bgsave", -1, {}},          {"bitcount", -2, {0}},         {"bitop", -4, {1, 2}},
    {"bitpos", -3, {0}},         {"blpop", -3, {0}},            {"brpop", -3, {0}},
    {"brpoplpush", 4, {0, 1}},
    {"client", -2, {}, {"getname", "kill", "list", "pause", "setname"}},
    {"cluster", -2, {}, {"slots"}},
    {"command", 0, {}, {"count", "getkeys", "info", ""}},
    {"config", -2, {}, {"get", "resetstat", "rewrite", "set"}},
    {"dbsize", 1, {}},
    {"debug", -2, {}, {"object", "segfault"}},
    {"decr", 2, {0}},            {"decrby", 3, {0}},            {"del", -2, {0, -1}},
    {"discard", 1, {}},          {"dump", 2, {0}},              {"echo", 2, {}},
    {"eval", -3, {}},            {"evalsha", -3, {}},           {"exec", 1, {}},
    {"exists", -2, {0, -1}},     {"expire", 3, {0}},            {"expireat", 3, {0}},
    {"flushall", 1, {}},         {"flushdb", 1, {}},            {"get", 2, {0}},
    {"getbit", 3, {0}},          {"getrange", 4, {0}},          {"getset", 3, {0}},
    {"hdel", -3, {0}},           {"hexists", 3, {0}},           {"hget", 3, {0}},
    {"hgetall", 2, {0}},         {"hincrby", 4, {0}},           {"hincrbyfloat", 4, {0}},
    {"hkeys", 2, {0}},           {"hlen", 2, {0}},              {"hmget", -3, {0}},
    {"hmset", -4, {0}},          {"hscan", -3, {0}},            {"hset", 4, {0}},
    {"hsetnx", 4, {0}},          {"hvals", 2, {0}},             {"incr", 2, {0}},
    {"incrby", 3, {0}},          {"incrbyfloat", 3, {0}},       {"info", -1, {}},
    {"keys", 2, {}},             {"lastsave", 1, {}},           {"lindex", 3, {0}},
    {"linsert", 5, {0}},         {"llen", 2, {0}},              {"lpop", 2, {0}},
    {"lpush", -3, {0}},          {"lpushx", 3, {0}},            {"lrange", 4, {0}},
    {"lrem", 4, {0}},            {"lset", 4, {0}},              {"ltrim", 4, {0}},
    {"mget", -2, {0, -1}},       {"migrate", -6, {2}},          {"monitor", 1, {}},
    {"move", 3, {0}},            {"mset", -3, {0}},             {"msetnx", -3, {0}},
    {"multi", 1, {}},
    {"object", 3, {1}, {"refcount", "encoding", "idletime"}},
    {"persist", 2, {0}},         {"pexpire", 3, {0}},           {"pexpireat", 3, {0}},
    {"pfadd", -2, {0}},          {"pfcount", -2, {0, -1}},      {"pfmerge", -2, {0, -1}},
    {"ping", -1, {}},            {"psetex", 4, {0}},            {"psubscribe", -2, {}},
    {"pttl", 2, {0}},            {"publish", 3, {}},
    {"pubsub", -2, {}, {"channels", "numsub", "numpat"}},
    {"punsubscribe", -1, {}},    {"quit", 1, {}},               {"randomkey", 1, {}},
    {"rename", 3, {0, 1}},       {"renamenx", 3, {0, 1}},       {"restore", -4, {0}},
    {"role", 1, {}},             {"rpop", 2, {0}},              {"rpoplpush", 3, {0, 1}},
    {"rpush", -3, {0}},          {"rpushx", 3, {0}},            {"sadd", -3, {0}},
    {"save", 1, {}},             {"scan", -2, {}},              {"scard", 2, {0}},
    {"script", -2, {}, {"exists", "flush", "kill", "load"}},
    {"sdiff", -2, {0, -1}},      {"sdiffstore", -3, {0, -1}},   {"select", 2, {}},
    {"set", -3, {0}},            {"setbit", 4, {0}},            {"setex", 4, {0}},
    {"setnx", 3, {0}},           {"setrange", 4, {0}},          {"shutdown", -1, {}},
    {"sinter", -2, {0, -1}},     {"sinterstore", -3, {0, -1}},  {"sismember", 3, {0}},
    {"slaveof", 3, {}},          {"slowlog", -2, {}},           {"smembers", 2, {0}},
    {"smove", 4, {0, 1}},        {"sort", -2, {0}},             {"spop", -2, {0}},
    {"srandmember", -2, {0}},    {"srem", -3, {0}},             {"sscan", -3, {0}},
    {"strlen", 2, {0}},          {"subscribe", -2, {}},         {"substr", 4, {0}},
    {"sunion", -2, {0, -1}},     {"sunionstore", -3, {0, -1}},  {"sync", 1, {}},
    {"time", 1, {}},             {"ttl", 2, {0}},               {"type", 2, {0}},
    {"unsubscribe", -1, {}},     {"unwatch", 1, {}},            {"watch", -2, {0, -1}},
    {"zadd", -4, {0}},           {"zcard", 2, {0}},             {"zcount", 4, {0}},
    {"zincrby", 4, {0}},         {"zinterstore", -4, {0, 2}},   {"zlexcount", 4, {0}},
    {"zrange", -4, {0}},         {"zrangebylex", -4, {0}},      {"zrangebyscore", -4, {0}},
    {"zrank", 3, {0}},           {"zrem", -3, {0}},             {"zremrangebylex", 4, {0}},
    {"zremrangebyrank", 4, {0}}, {"zremrangebyscore", 4, {0}},  {"zrevrange", -4, {0}},
    {"zrevrangebylex", -4, {0}}, {"zrevrangebyscore", -4, {0}}, {"zrevrank", 3, {0}},
    {"zscan", -3, {0}},          {"zscore", 3, {0}},            {"zunionstore", -4, {0, 2}},
};
// clang-format on

std::map<std::string, Command> BuildCommands() {
  // An ordered map, so the rows need not be sorted.
  std::map<std::string, Command> m;
  for (const Row& r : kRows) {
    Command c;
    // A positive arity is exact. "get" has 2, which counts the name, so both bounds become 1.
    if (r.arity > 0) {
      c.minArgs = c.maxArgs = static_cast<uint32_t>(r.arity - 1);
    } else {
      // A negative arity gives a lower bound: "set" with -3 needs at least 2 arguments, "ping"
      // with -1 needs none. Zero is handled apart because -0 - 1 would wrap to a huge unsigned
      // minimum.
      c.minArgs = r.arity < 0 ? static_cast<uint32_t>(-r.arity - 1) : 0;
      c.maxArgs = kNoMaxArgs;
    }
    c.digest.assign(r.digest.begin(), r.digest.end());
    // Leaves subCmd unset for plain commands, so a reader must test the optional before looking up
    // a subcommand.
    if (r.sub.size() > 0) {
      c.subCmd.emplace();
      for (const char* s : r.sub) (*c.subCmd)[s] = 1;
    }
    // emplace keeps the first entry for a name, so a second row with the same name would be
    // ignored silently.
    m.emplace(r.name, std::move(c));
  }
  return m;
}

}  // namespace

const std::map<std::string, Command>& Commands() {
  // The map is left allocated until the process ends, so references to it remain usable while
  // other static objects are destroyed. Initialization of a function-local static runs once even
  // when threads race to it.
  static const auto* m = new std::map<std::string, Command>(BuildCommands());
  return *m;
}

// The order of the pairs is kept and matters: at a given position the earliest matching pair wins,
// so a longer pattern must come before its own prefix.
Replacer::Replacer(std::vector<std::pair<std::string, std::string>> pairs)
    : pairs_(std::move(pairs)) {}

// Makes one pass and does not rescan what it has written. With the pairs a to b and b to c, "ab"
// becomes "bc", not "cc". The cost grows with the text length times the number of pairs.
std::string Replacer::Replace(std::string_view text) const {
  std::string out;
  // A starting size only; longer replacements make the string grow.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool hit = false;
    for (const auto& [from, to] : pairs_) {
      // An empty pattern would match without moving i and loop forever, so it is skipped. Near the
      // end substr returns a shorter piece, which cannot equal a longer pattern.
      if (!from.empty() && text.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        hit = true;
        break;
      }
    }
    // Copies one byte, not one character, so multi-byte text passes through intact where no
    // pattern matches.
    if (!hit) out += text[i++];
  }
  return out;
}

const Replacer& LowerCaser() {
  static const Replacer* r = [] {
    // Built from character arithmetic rather than tolower, so the result does not depend on the
    // locale: 'G' - 'A' + 'a' is 'g'. Bytes outside A to Z have no pair and stay as they are.
    std::vector<std::pair<std::string, std::string>> p;
    for (char c = 'A'; c <= 'Z'; ++c)
      p.emplace_back(std::string(1, c), std::string(1, c - 'A' + 'a'));
    return new Replacer(std::move(p));
  }();
  return *r;
}

}  // namespace agent::query::redis
