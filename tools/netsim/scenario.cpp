/*
 * Turns scenario text into a Scenario, one line at a time. parse_scenario feeds each line to a
 * Parser, which either sets a run-wide value or builds a Hop and appends it to the path, and
 * finish() hands over the result once a destination has been seen. Any step reports a bad value by
 * throwing ScenarioError through bad(); parse_scenario catches it and adds the file name and the
 * current line number. Replay captures are read while the hop that names them is parsed, so their
 * errors carry that hop's line.
 */
#include "scenario.h"

#include <fstream>
#include <map>
#include <sstream>

#include "hex.h"
#include "scenario_values.h"

namespace netsim {

namespace {

// Carries what must survive from one line to the next: the path so far, whether the destination
// was given, and the captures already read. Call line() in file order, then finish() once, since
// it moves the scenario out.
class Parser {
public:
    explicit Parser(const std::string& file_name) {
        size_t slash = file_name.rfind('/');
        // The slash is kept so that dir_ + path needs no separator: "cases/a.txt" gives "cases/".
        // Without a slash the prefix is empty and replay paths resolve against the working
        // directory.
        dir_ = slash == std::string::npos ? "" : file_name.substr(0, slash + 1);
    }

    void line(std::string_view text) {
        // A '#' starts a comment wherever it stands, so no value, not even a replay file name, can
        // contain one.
        size_t hash = text.find('#');
        if (hash != std::string_view::npos) text = text.substr(0, hash);
        std::vector<std::string_view> w = words(text);
        if (w.empty()) return;
        if (w[0] == "hop" || w[0] == "dest") {
            hop_line(w);
        } else if (w[0] == "prober") {
            if (w.size() != 2) bad("usage: prober ADDRESS");
            // A colon marks IPv6, so a scenario can have one prober line per family. A second line
            // for the same family overwrites the first.
            if (w[1].find(':') != std::string_view::npos)
                scenario_.prober6 = parse_address6(w[1]);
            else
                scenario_.prober = parse_address(w[1]);
        } else if (w[0] == "flood") {
            if (w.size() != 2) bad("usage: flood RATE");
            scenario_.flood_rate = static_cast<double>(parse_int(w[1], 0, 1000000, "flood rate"));
        } else if (w[0] == "flood6") {
            if (w.size() != 2) bad("usage: flood6 RATE");
            scenario_.flood6_rate = static_cast<double>(parse_int(w[1], 0, 1000000, "flood6 rate"));
        } else if (w[0] == "tcp-flood") {
            if (w.size() != 2) bad("usage: tcp-flood RATE");
            scenario_.tcp_flood_rate = static_cast<double>(parse_int(w[1], 0, 1000000, "tcp-flood rate"));
        } else {
            bad("unknown directive '" + std::string(w[0]) + "' (expected hop, dest, prober, flood or tcp-flood)");
        }
    }

    Scenario finish() {
        // The path can only be judged complete after the last line, so this error carries the
        // number of the last line read.
        if (!have_dest_) bad("no 'dest' line: the path needs a destination");
        return std::move(scenario_);
    }

    // Advanced by the caller before each line(); copied into Hop::line and used in error messages.
    int line_no = 0;

private:
    void hop_line(const std::vector<std::string_view>& w) {
        if (have_dest_) bad("'" + std::string(w[0]) + "' after the 'dest' line: the destination is the last hop");
        Hop hop;
        hop.line = line_no;
        size_t i = 1;
        int first = static_cast<int>(scenario_.hops.size()) + 1;
        int last = first;
        if (w[0] == "hop") {
            if (w.size() < 2) bad("usage: hop TTL[-TTL] [ADDRESS[,ADDRESS...]|*] [KEY=VALUE...]");
            std::vector<std::string_view> range = split(w[1], '-');
            if (range.size() > 2) bad("hop number '" + std::string(w[1]) + "' is not TTL or TTL-TTL");
            int a = static_cast<int>(parse_int(range[0], 1, 255, "hop number"));
            int b = range.size() == 2 ? static_cast<int>(parse_int(range[1], 1, 255, "hop number")) : a;
            // Hop numbers must follow on without gaps, because a hop's TTL is kept only as its
            // position: hops[i] answers TTL i + 1.
            if (a != first)
                bad("hop " + std::to_string(a) + " out of order: the next hop is " + std::to_string(first));
            if (b < a) bad("hop range '" + std::string(w[1]) + "' runs backwards");
            last = b;
            i = 2;
        } else {
            hop.is_destination = true;
            have_dest_ = true;
        }
        // This catches a dest line after 255 hops, where first is 256. A numbered hop at that
        // point has already failed the order check, since its number cannot exceed 255.
        if (first > 255 || last > 255) bad("the path is longer than 255 hops");
        bool silent = false;
        // Only the word right after the hop number, or right after "dest", may lack a '='; it is
        // the address list or the mark of a silent hop. Both families can share the list, and each
        // address goes to the cycle of its own family.
        if (i < w.size() && w[i].find('=') == std::string_view::npos) {
            if (w[i] == "*" || w[i] == "silent") {
                silent = true;
            } else {
                for (std::string_view a : split(w[i], ',')) {
                    if (a.find(':') != std::string_view::npos)
                        hop.from6.items.push_back(parse_address6(a));
                    else
                        hop.from.items.push_back(parse_address(a));
                }
            }
            ++i;
        }
        // The keys are views into the scenario text, which outlives this map. Looking up a key
        // inserts it as false, so the tests below work for keys that never appeared.
        std::map<std::string_view, bool> seen;
        for (; i < w.size(); ++i) {
            size_t eq = w[i].find('=');
            if (eq == std::string_view::npos)
                bad("'" + std::string(w[i]) + "' is not KEY=VALUE (the address comes right after the hop number)");
            std::string_view key = w[i].substr(0, eq);
            std::string_view value = w[i].substr(eq + 1);
            if (seen[key]) bad("key '" + std::string(key) + "' given twice");
            seen[key] = true;
            if (value.empty()) bad("key '" + std::string(key) + "' has no value");
            key_value(hop, key, value);
        }
        // Both keys append to hop.extension, so together they would mix into one cycle.
        if (seen["ext"] && seen["mpls"]) bad("ext= and mpls= both give the extension: use one");
        if (silent) {
            if (!hop.reply.empty()) bad("a silent hop ('*') takes no reply=");
            // Silence is stored as an explicit None reply, which also frees the hop from needing
            // an address below.
            hop.reply.items.push_back({ReplyKind::None, 0, 0, 0});
        }
        // Checks that the reply kinds have what they need. A mixed list such as reply=te,replay
        // needs both an address and replay=, as its entries take turns.
        bool replays = !hop.replay.empty();
        bool wants_replay = false, needs_from = false;
        for (const ReplySpec& r : hop.reply.items) {
            wants_replay |= r.kind == ReplyKind::Replay;
            needs_from |= r.kind != ReplyKind::Replay && r.kind != ReplyKind::None;
        }
        // Without reply=, a hop that has captures replays them. Otherwise the list stays empty and
        // the hop needs an address, unless it is the destination.
        if (hop.reply.empty()) {
            if (replays) hop.reply.items.push_back({ReplyKind::Replay, 0, 0, 0});
            needs_from = !replays;
        }
        if (wants_replay && !replays) bad("reply=replay needs replay=FILE:LINE");
        if (needs_from && hop.from.empty() && hop.from6.empty() && !hop.is_destination)
            bad("hop " + std::to_string(first) + " needs a responder address, or '*' for a silent hop");
        for (int t = first; t <= last; ++t) scenario_.hops.push_back(hop);
    }

    // Appends the comma-separated values of one key to the matching cycle of the hop, one item per
    // probe in turn. Where a Hop field uses -1 for the probe's own value, the range here starts at
    // 0, so that default is had only by leaving the key out.
    void key_value(Hop& hop, std::string_view key, std::string_view value) {
        std::vector<std::string_view> items = split(value, ',');
        for (std::string_view v : items)
            if (v.empty()) bad("key '" + std::string(key) + "' has an empty list item");
        auto ints = [&](Cycle<int>& c, long lo, long hi) {
            for (std::string_view v : items) c.items.push_back(static_cast<int>(parse_int(v, lo, hi, key)));
        };
        auto times = [&](Cycle<double>& c) {
            for (std::string_view v : items) c.items.push_back(parse_ms(v, key));
        };
        if (key == "reply") {
            for (std::string_view v : items) hop.reply.items.push_back(parse_reply(v));
        } else if (key == "delay") {
            times(hop.delay_ms);
        } else if (key == "tos") {
            ints(hop.tos, 0, 255);
        } else if (key == "ttl") {
            ints(hop.reply_ttl, 0, 255);
        } else if (key == "dup") {
            // At least one copy: a hop is silenced with '*' or a None reply, not with a count of
            // 0.
            ints(hop.copies, 1, 1000);
        } else if (key == "dup-gap") {
            times(hop.copy_gap_ms);
        } else if (key == "dup-qseq") {
            ints(hop.copy_seq_shift, -65535, 65535);
        } else if (key == "ext") {
            for (std::string_view v : items) hop.extension.items.push_back(parse_hex_value(v, key));
        } else if (key == "mpls") {
            // Commas separate the values for successive probes, while '+' joins labels within one
            // stack: mpls=100+200,300 gives a two-label stack, then a one-label stack.
            for (std::string_view v : items) hop.extension.items.push_back(mpls_extension(v));
        } else if (key == "mtu") {
            ints(hop.next_hop_mtu, 0, 65535);
        } else if (key == "link-mtu") {
            // link_mtu is a plain int rather than a cycle, so one value holds for all probes. The
            // lower bound of 68 also keeps out 0, which stands for no limit.
            if (items.size() != 1) bad("link-mtu takes one value, not a list");
            hop.link_mtu = static_cast<int>(parse_int(value, 68, 65535, key));
        } else if (key == "quote") {
            ints(hop.quote_len, 0, 65535);
        } else if (key == "qttl") {
            ints(hop.quoted_ttl, 0, 255);
        } else if (key == "qproto") {
            ints(hop.quoted_proto, 0, 255);
        } else if (key == "qseq") {
            ints(hop.seq_shift, -65535, 65535);
        } else if (key == "qport") {
            ints(hop.quoted_port, 0, 65535);
        } else if (key == "qdst") {
            // Each family's probes cycle through the addresses of their own family.
            for (std::string_view v : items) {
                if (v.find(':') != std::string_view::npos)
                    hop.quoted_dst6.items.push_back(parse_address6(v));
                else
                    hop.quoted_dst.items.push_back(parse_address(v));
            }
        } else if (key == "icmp-len") {
            ints(hop.icmp_len, 0, 65535);
        } else if (key == "ip-opt") {
            for (std::string_view v : items) hop.ip_options.items.push_back(parse_ip_options(v));
        } else if (key == "replay") {
            for (std::string_view v : items) replay_item(hop, v);
        } else {
            bad("unknown key '" + std::string(key) + "'");
        }
    }

    // "FILE[:N[-M]]": datagram N (to M) of a capture, counting its non-empty lines from 1.
    void replay_item(Hop& hop, std::string_view item) {
        // The last colon separates the number, so a path that itself contains a colon must be
        // followed by an explicit ":N".
        size_t colon = item.rfind(':');
        std::string path(item.substr(0, colon));
        const std::vector<Bytes>& capture = capture_file(path);
        // Without a number the first datagram is taken; it exists because capture_file refuses an
        // empty capture. In a range, first is the lower bound for last, so "4-2" is rejected, and
        // "2-4" appends capture[1] to capture[3].
        long first = 1, last = 1;
        if (colon != std::string_view::npos) {
            std::vector<std::string_view> range = split(item.substr(colon + 1), '-');
            if (range.size() > 2) bad("replay '" + std::string(item) + "' is not FILE[:N[-M]]");
            long n = static_cast<long>(capture.size());
            first = parse_int(range[0], 1, n, "replay datagram number");
            last = range.size() == 2 ? parse_int(range[1], first, n, "replay datagram number") : first;
        }
        for (long k = first; k <= last; ++k) hop.replay.items.push_back(capture[k - 1]);
    }

    // Returns the datagrams of a capture, reading the file only the first time its path appears.
    // The reference stays valid as more captures are added, because std::map does not move its
    // elements.
    const std::vector<Bytes>& capture_file(const std::string& path) {
        auto it = captures_.find(path);
        if (it != captures_.end()) return it->second;
        std::string full = !path.empty() && path[0] == '/' ? path : dir_ + path;
        std::ifstream in(full);
#ifdef NETSIM_FIXTURE_DIR
        // Scenarios written elsewhere (a test's scratch directory) still find the shipped captures.
        if (!in && !path.empty() && path[0] != '/') {
            std::string shipped = std::string(NETSIM_FIXTURE_DIR) + "/" + path;
            // A successful open() clears the failure state left by the first attempt. If this one
            // fails too, the error below names the path beside the scenario.
            in.open(shipped);
            if (in) full = shipped;
        }
#endif
        if (!in) bad("cannot read replay file " + full);
        std::vector<Bytes> datagrams;
        std::string text;
        // Counts blank lines too, so the error points at the real line of the file, whereas the N
        // of replay=FILE:N skips them.
        int n = 0;
        while (std::getline(in, text)) {
            ++n;
            std::vector<std::string_view> w = words(text);
            if (w.empty()) continue;
            std::optional<Bytes> d = parse_hex(w[0]);
            if (!d || d->size() < 28 || w.size() > 1)
                bad(full + " line " + std::to_string(n) + " is not one hex IPv4 datagram");
            datagrams.push_back(std::move(*d));
        }
        if (datagrams.empty()) bad("replay file " + full + " holds no datagram");
        return captures_.emplace(path, std::move(datagrams)).first->second;
    }

    std::string dir_;
    Scenario scenario_;
    bool have_dest_ = false;
    std::map<std::string, std::vector<Bytes>> captures_;
};

}  // namespace

std::optional<Scenario> parse_scenario(std::string_view text, const std::string& file_name,
                                       std::string* error) {
    Parser parser(file_name);
    try {
        // split keeps empty pieces, so blank lines are counted and line_no matches the file.
        for (std::string_view line : split(text, '\n')) {
            ++parser.line_no;
            parser.line(line);
        }
        // Called inside the try so that a missing destination is reported like any other error.
        return parser.finish();
    } catch (const ScenarioError& e) {
        *error = file_name + ":" + std::to_string(parser.line_no) + ": " + e.message;
        return std::nullopt;
    }
}

std::optional<Scenario> load_scenario(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot read the scenario file";
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Passing path as the file name makes relative replay files resolve beside the scenario.
    return parse_scenario(text.str(), path, error);
}

}  // namespace netsim
