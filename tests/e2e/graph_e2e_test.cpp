// The real quillstack-server with its stored memory graph: external edges
// and their refusals, the two graph files byte for byte, the stored-edge
// walk, removal with a memory, a restart, the periodic flush of the edges a
// recall derives, and token-mode scoping.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace json = qvz::json;
using qvz::test::http_request;
using qvz::test::read_file;
using qvz::test::read_file_if_exists;
using qvz::test::TempDir;

namespace {

// Runs one server process at a time on a private home directory. The home, the source folder and
// the data path outlive the process, so a second start() finds the files that the run before left
// behind. All the calls that talk to the server, and log() and stop(), use server_ directly and so
// need a start() that returned true. server_ is declared after home_, so the process object is
// destroyed before the temporary directory.
class GraphServer {
public:
    // The data folder is worked out from the home and source paths, not asked from the server, so
    // tests can read the graph files straight from disk, even while no server runs.
    explicit GraphServer(std::vector<std::string> extra_env = {}) : extra_env_(std::move(extra_env)) {
        src_ = home_ / "proj";
        fs::create_directories(src_);
        data_ = qvz::test::project_data_of(home_.path(), src_);
    }

    bool start() {
        auto env = qvz::test::private_server_env(home_.path());
        // Added at every start, so a restarted server runs with the same settings as the first
        // one.
        env.insert(env.end(), extra_env_.begin(), extra_env_.end());
        // Lets go of the earlier process object before another server is launched on the same
        // home. If the launch fails, server_ stays empty and start() returns false, which is why
        // callers assert on it.
        server_.reset();
        // Each launch gets its own log name, server-0.log, then server-1.log, which keeps the
        // output of a restart apart from that of the run before.
        auto started = qvz::test::start_http_server({.args = {"--src-dir", src_.string()},
                                                .env = env,
                                                .cwd = home_.path(),
                                                .log = home_ / ("server-" + std::to_string(runs_++) + ".log")});
        if (!started) return false;
        server_.emplace(std::move(*started));
        return true;
    }
    // Leaves server_ filled, so only a further start() replaces the object. The tests expect 0
    // here as the sign of an orderly exit.
    int stop() { return server_->stop(); }
    std::string log() const { return server_->output(); }

    // The bearer header is sent only when token_ is set, so the same helper serves servers with
    // and without a token.
    qvz::test::HttpResponse post(std::string_view path, std::string_view body) {
        qvz::test::Headers h;
        if (token_) h.emplace_back("Authorization", "Bearer " + *token_);
        return http_request(server_->port, "POST", path, h, body, std::string("application/json"));
    }
    qvz::test::HttpResponse get(std::string_view path) {
        qvz::test::Headers h;
        if (token_) h.emplace_back("Authorization", "Bearer " + *token_);
        return http_request(server_->port, "GET", path, h);
    }
    // Calls a tool through the /mcp route. When no tool text can be taken from the answer, the raw
    // body comes back in angle brackets, so a failed comparison shows what the server really said.
    std::string tool(std::string_view name, json::Value args) {
        auto r = post("/mcp", qvz::test::tool_call_body(1, name, std::move(args)));
        return qvz::test::tool_text(r).value_or("<" + r.body + ">");
    }
    // Stores the memories (JSON objects) and returns their ids in order.
    std::vector<std::string> remember(const std::string& memories_json) {
        json::Value args = json::Value::object();
        // The argument must be valid JSON, since the parse result is used without a test for
        // failure.
        args.set("memories", *json::parse(memories_json));
        const std::string answer = tool("batch_remember", std::move(args));
        std::vector<std::string> ids;
        // Each stored memory is expected on a line that begins with two blanks, a dash and a
        // blank. With the line break that mark is 5 characters long, and the id is the 36
        // characters after it. Stepping pos on by 5 makes the next search start past the mark. An
        // answer without such lines gives an empty list, so callers must assert the size before
        // they index.
        for (size_t pos = 0; (pos = answer.find("\n  - ", pos)) != std::string::npos; pos += 5)
            ids.push_back(answer.substr(pos + 5, 36));
        return ids;
    }

    // The snapshot is one JSON array of edges, while the journal has one JSON object per line.
    // Either may be absent, and together they are the stored graph.
    fs::path snapshot() const { return data_ / "graph_edges.json"; }
    fs::path journal() const { return data_ / "graph_edges.journal.jsonl"; }
    fs::path data() const { return data_; }

    // Sets only what the client sends. The server learns its token from QVZ_API_TOKEN in the extra
    // environment, and the two must agree.
    std::optional<std::string> token_;

private:
    TempDir home_;
    fs::path src_, data_;
    std::vector<std::string> extra_env_;
    std::optional<qvz::test::ServerProcess> server_;
    int runs_ = 0;
};

// Builds the body by plain joining without escapes, so ids and relation names must hold no quotes
// or backslashes. The extra text is a raw fragment that has to start with its own comma, as the
// weight and user_id fragments below do.
std::string edge_body(const std::string& from, const std::string& to, std::string_view rel,
                      std::string_view extra = "") {
    return "{\"from_id\":\"" + from + "\",\"to_id\":\"" + to + "\",\"rel_type\":\"" + std::string(rel) + "\"" +
           std::string(extra) + "}";
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
// failed parse the test is marked as failed and goes on with a default value.
json::Value parse(const qvz::test::HttpResponse& r) {
    auto v = json::parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
}

// The edges as the files hold them, snapshot then journal.
std::vector<json::Value> stored_edges(const GraphServer& s) {
    std::vector<json::Value> out;
    // A file that does not exist counts as holding no edges, so this works both before the first
    // write and after the journal has gone.
    if (auto snap = read_file_if_exists(s.snapshot())) {
        auto doc = json::parse(*snap);
        EXPECT_TRUE(doc) << *snap;
        if (doc)
            for (const json::Value& e : doc->get_array()) out.push_back(e);
    }
    if (auto j = read_file_if_exists(s.journal())) {
        // Marks where the current line begins. A line is taken only once its line break is found:
        // for "A\nB\n" the lines start at 0 and 2, start then becomes 4, and the search ends. Text
        // after the last break would be left out.
        size_t start = 0;
        for (size_t nl; (nl = j->find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(*json::parse(std::string_view(*j).substr(start, nl - start)));
    }
    return out;
}

// Rebuilds the exact bytes the snapshot should have for these edges: two blanks before each
// object, four before each member, no line break at the end, and plain [] for no edges. Values and
// member order come from the parsed edges, so a comparison checks the layout and not whether the
// values are right.
std::string snapshot_text(const std::vector<json::Value>& edges) {
    std::string out = "[";
    for (size_t i = 0; i < edges.size(); ++i) {
        // The comma belongs to the gap before an element, so the first one gets none and no comma
        // trails the last.
        out += i ? ",\n  {\n" : "\n  {\n";
        const auto& obj = edges[i].get_object();
        for (size_t k = 0; k < obj.size(); ++k)
            out += "    \"" + obj[k].key + "\": " + json::to_string(obj[k].value) + (k + 1 < obj.size() ? ",\n" : "\n");
        out += "  }";
    }
    return out + (edges.empty() ? "]" : "\n]");
}

}  // namespace

// The steps build on one another. Three edges are stored, the refusals must leave them at three,
// the walk follows them, and forgetting c takes two away, which leaves only the edge from a to b
// for the restart.
TEST(GraphServerE2e, ExternalEdgesFilesWalkRemovalAndRestart) {
    GraphServer s;
    ASSERT_TRUE(s.start());
    auto ids = s.remember(R"([{"content":"alpha 甲"},{"content":"beta 乙"},{"content":"gamma 丙"},{"content":"delta 丁"}])");
    ASSERT_EQ(ids.size(), 4u) << s.log();
    // These are references into ids, which must therefore stay unchanged for the rest of the test.
    const std::string &a = ids[0], &b = ids[1], &c = ids[2], &d = ids[3];

    // The first edge writes only the snapshot; its weight is clamped.
    auto r = s.post("/v1/memories/external-edge", edge_body(a, b, "cause", ",\"weight\":7"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true,"added":true,"rel_type":"cause","note":"新边已写入"})");
    EXPECT_FALSE(fs::exists(s.journal()));
    auto edges = stored_edges(s);
    ASSERT_EQ(edges.size(), 1u);
    // The expected text is made from edges read out of this same file, so this proves only the
    // layout. The values are checked separately below.
    EXPECT_EQ(read_file(s.snapshot()), snapshot_text(edges));
    // The request asked for 7, and the top of the range is 1. The number is written with its
    // decimal point, so comparing the text also pins the file format.
    EXPECT_EQ(json::to_string(*edges[0].find("weight")), "1.0");
    EXPECT_EQ(edges[0].find("edge_type")->get_string(), "cause");

    // Later edges: one compact journal line each.
    r = s.post("/v1/memories/external-edge", edge_body(b, c, "CAUSE", ",\"weight\":-1"));
    // The answer repeats the relation in the caller's letter case, here in capitals.
    EXPECT_EQ(r.body, R"({"ok":true,"added":true,"rel_type":"CAUSE","note":"新边已写入"})");
    const std::string first_line = read_file(s.journal());
    edges = stored_edges(s);
    ASSERT_EQ(edges.size(), 2u);
    // Comparing the whole journal with one line and its break shows that the first edge was not
    // written here as well.
    EXPECT_EQ(first_line, json::to_string(edges[1]) + "\n");
    // The request asked for -1, so the weight is raised to the lower bound. An edge of weight zero
    // is still stored and still counted by the walk.
    EXPECT_EQ(json::to_string(*edges[1].find("weight")), "0.0");
    // coordinate has no direction: stored smaller id first, weight 0.5.
    r = s.post("/v1/memories/external-edge", edge_body(std::max(c, d), std::min(c, d), "coordinate"));
    EXPECT_EQ(parse(r).find("added")->get_bool(), true);
    edges = stored_edges(s);
    ASSERT_EQ(edges.size(), 3u);
    // The request gave the larger id as from_id, so finding the smaller one as the source shows
    // that the server swapped the ends before storing.
    EXPECT_EQ(edges[2].find("source_id")->get_string(), std::min(c, d));
    EXPECT_EQ(json::to_string(*edges[2].find("weight")), "0.5");

    // Refusals that add nothing.
    const std::string refused = R"("added":false,)";
    // In order: the first edge again, the coordinate pair with its ends the other way round, the
    // first edge in another letter case, two relation names this route does not add between a and
    // b, and an edge from a memory to itself. The second and third show that duplicates are found
    // after the ends are ordered and regardless of case.
    for (const std::string& body :
         {edge_body(a, b, "cause"), edge_body(std::min(c, d), std::max(c, d), "coordinate"), edge_body(a, b, "Cause"),
          edge_body(a, b, "related_to"), edge_body(a, b, "same_event"), edge_body(a, a, "cause")}) {
        r = s.post("/v1/memories/external-edge", body);
        EXPECT_EQ(r.status, 200) << body;
        EXPECT_NE(r.body.find(refused), std::string::npos) << body << " " << r.body;
        EXPECT_NE(r.body.find("已存在或未通过校验（未知类型/悬空/自环）"), std::string::npos);
    }
    // Read from the files rather than from the answers, so a refusal that still wrote a line would
    // show up here.
    EXPECT_EQ(stored_edges(s).size(), 3u);
    // An id that names no memory is a 404, unlike the refusals above, which answer 200 with added
    // set to false.
    r = s.post("/v1/memories/external-edge", edge_body(a, "no-such-memory", "cause"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"memory_not_found","message":"未找到记忆: no-such-memory"})");
    // Neither x nor y is a memory, yet the answer is 422 and not 404: the absent rel_type is
    // reported before the ids are looked up.
    r = s.post("/v1/memories/external-edge", R"({"from_id":"x","to_id":"y"})");
    EXPECT_EQ(r.status, 422) << r.body;

    // The walk: a -cause-> b -cause-> c -coordinate- d.
    r = s.post("/v1/memories/stored-edges", "{\"memory_id\":\"" + a + "\",\"hops\":7}");
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value walk = parse(r);
    // Seven hops were asked for and three are reported, so a larger number is cut to 3 instead of
    // being refused.
    EXPECT_EQ(walk.find("hops")->as_u64(), 3u);
    EXPECT_TRUE(walk.find("rel_type")->is_null());
    ASSERT_EQ(walk.find("count")->as_u64(), 3u) << r.body;
    const auto& list = walk.find("edges")->get_array();
    // 1.0 at hop 1, 0.5 * 0.49 at hop 3, 0.0 at hop 2.
    EXPECT_EQ(list[0].find("from")->get_string(), a);
    EXPECT_EQ(list[0].find("hops")->as_u64(), 1u);
    // The edges are ranked by score and not by distance: 0.5 * 0.49 = 0.245 at the third hop comes
    // before 0.0 at the second.
    EXPECT_EQ(list[1].find("relation")->get_string(), "coordinate");
    EXPECT_EQ(list[1].find("symmetric")->get_bool(), true);
    // The path lists the memories from the root to the far end, here a, b, c and d, so three hops
    // give four entries.
    EXPECT_EQ(list[1].find("path")->get_array().size(), 4u);
    EXPECT_EQ(list[2].find("hops")->as_u64(), 2u);
    r = s.post("/v1/memories/stored-edges", "{\"memory_id\":\"" + a + "\",\"rel_type\":\"CAUSE\",\"hops\":null}");
    walk = parse(r);
    // The filter in capitals finds the edge stored as cause, and a null hops counts as 1. The edge
    // from b to c is two hops away, so only the one from a to b is left.
    EXPECT_EQ(walk.find("count")->as_u64(), 1u);
    EXPECT_EQ(walk.find("hops")->as_u64(), 1u);
    // A relation that no edge has gives an empty walk, not an error.
    r = s.post("/v1/memories/stored-edges", "{\"memory_id\":\"" + a + "\",\"rel_type\":\"related_to\",\"hops\":3}");
    EXPECT_EQ(parse(r).find("count")->as_u64(), 0u);
    // An unknown root is answered like a memory without edges. With no hops in the request, the
    // answer reports 1.
    r = s.post("/v1/memories/stored-edges", R"({"memory_id":"nobody"})");
    EXPECT_EQ(r.body, R"({"ok":true,"root":"nobody","hops":1,"rel_type":null,"count":0,"edges":[]})");

    // Deleting a memory takes its edges out of the snapshot.
    json::Value forget = json::Value::object();
    forget.set("memory_id", c);
    // c is an end of two of the three edges, the one from b and the one with d, so both must go
    // with it.
    EXPECT_EQ(s.tool("forget", std::move(forget)), "已删除记忆: " + c);
    edges = stored_edges(s);
    // Two of the edges were in the journal until now. The removal rewrites the snapshot and leaves
    // no journal behind, so a later load cannot bring the removed edges back from it.
    EXPECT_FALSE(fs::exists(s.journal()));
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].find("target_id")->get_string(), b);
    // The file bytes and the walk are both kept, to be compared once the server has been stopped
    // and started again.
    const std::string before = read_file(s.snapshot());
    const std::string walk_before = s.post("/v1/memories/stored-edges", "{\"memory_id\":\"" + b + "\"}").body;

    // A restart loads the same graph.
    EXPECT_EQ(s.stop(), 0);
    ASSERT_TRUE(s.start());
    EXPECT_NE(s.log().find("  ✓ 记忆图已加载: 1 条关系边"), std::string::npos) << s.log();
    EXPECT_EQ(s.post("/v1/memories/stored-edges", "{\"memory_id\":\"" + b + "\"}").body, walk_before);
    EXPECT_EQ(s.stop(), 0);
    // Loading the graph and stopping again must not change a single byte of the snapshot.
    EXPECT_EQ(read_file(s.snapshot()), before);
}

// No request here adds an edge. The only source is the recall, which links the two memories
// through their common event_id, and the only way to disk that the test waits for is the timed
// flush.
TEST(GraphServerE2e, PeriodicFlushWritesTheEdgesARecallDerives) {
    GraphServer s({"QVZ_GRAPH_FLUSH_SECS=5"});
    ASSERT_TRUE(s.start());
    auto ids = s.remember(R"([{"content":"kettle boiled over in the lab","event_id":"ev-1"},
                             {"content":"mopped the floor afterwards","event_id":"ev-1"}])");
    ASSERT_EQ(ids.size(), 2u) << s.log();
    json::Value recall = json::Value::object();
    recall.set("query", "kettle boiled over");
    // With a single direct hit allowed, the kettle memory takes the place. The other one shares no
    // word with the query, so finding its id in the answer points to the common event.
    recall.set("top_k", 1);
    const std::string text = s.tool("recall", std::move(recall));
    ASSERT_NE(text.find(ids[1]), std::string::npos) << text;
    std::string log;
    // The lambda keeps the last log text it read, so the check below looks at the same text that
    // ended the wait. The result of the wait is not used: if the line does not come in time, that
    // check fails and prints the log.
    qvz::test::eventually([&] { return (log = s.log()).find("[QVZ·图]") != std::string::npos; });
    EXPECT_NE(log.find("[QVZ·图] 压实完成: 1 条边（合计 "), std::string::npos) << log;
    auto edges = stored_edges(s);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].find("edge_type")->get_string(), "same_event");
    // same_event has no direction, so it is stored with the smaller id first, as coordinate is.
    EXPECT_EQ(edges[0].find("source_id")->get_string(), std::min(ids[0], ids[1]));
    EXPECT_EQ(s.stop(), 0);
}

TEST(GraphServerE2e, TokenModeScopesEdgesAndWalks) {
    GraphServer s({"QVZ_API_TOKEN=secret-token"});
    // Must be set before the first request, and must equal the value given to the server above.
    s.token_ = "secret-token";
    ASSERT_TRUE(s.start());
    auto mine = s.remember(R"([{"content":"u1 one","user_id":"u1"},{"content":"u1 two","user_id":"u1"}])");
    auto theirs = s.remember(R"([{"content":"u2 one","user_id":"u2"}])");
    ASSERT_EQ(mine.size(), 2u) << s.log();
    ASSERT_EQ(theirs.size(), 1u);

    auto r = s.post("/v1/memories/external-edge", edge_body(mine[0], mine[1], "cause"));
    // The token is right and both memories exist, but in token mode an edge request must also say
    // whose memories it means.
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("\"error\":\"scope_required\""), std::string::npos) << r.body;
    r = s.post("/v1/memories/external-edge", edge_body(mine[0], theirs[0], "cause", ",\"user_id\":\"u1\""));
    // The memory of u2 does exist, but within the scope of u1 it is answered with the same words
    // as an unknown id, so the answer does not give it away.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"memory_not_found","message":"未找到记忆: )" + theirs[0] + "\"}");
    r = s.post("/v1/memories/external-edge", edge_body(mine[0], mine[1], "cause", ",\"user_id\":\"u1\""));
    // The same pair as in the first request is now accepted, so only the missing user_id was in
    // the way.
    EXPECT_NE(r.body.find("\"added\":true"), std::string::npos) << r.body;

    r = s.post("/v1/memories/stored-edges", "{\"memory_id\":\"" + mine[0] + "\"}");
    EXPECT_EQ(r.status, 400);
    r = s.post("/v1/memories/stored-edges", "{\"memory_id\":\"" + mine[0] + "\",\"user_id\":\"u2\"}");
    // Asking as u2 about a memory of u1 gives an empty walk, just as an unknown memory does.
    // Asking as u1 below finds the edge.
    EXPECT_EQ(parse(r).find("count")->as_u64(), 0u) << r.body;
    r = s.post("/v1/memories/stored-edges", "{\"memory_id\":\"" + mine[0] + "\",\"user_id\":\"u1\"}");
    EXPECT_EQ(parse(r).find("count")->as_u64(), 1u) << r.body;

    // The entity counts cover every tenant: not shown in token mode.
    std::string batch = "[";
    for (int i = 0; i < 5; ++i) batch += std::string(i ? "," : "") + R"({"content":"bob )" + std::to_string(i) + R"(","user_id":"u1","entities":[{"name":"Bob","kind":"person"}]})";
    ASSERT_EQ(s.remember(batch + "]").size(), 5u);
    r = s.post("/v1/memories/associations", "{\"memory_id\":\"" + mine[0] + "\",\"user_id\":\"u1\"}");
    // In the next test five memories that name Bob make him a skipped entity with his counts,
    // while here the list must be empty. The cause edge stored above is not reported as an
    // association either.
    EXPECT_EQ(r.body, R"({"associations":[],"total":0,"skipped_entities":[]})");
    r = s.post("/v1/memories/association-graph", "{\"memory_id\":\"" + mine[0] + "\",\"session_id\":\"s\"}");
    // A session_id alone does not replace the user_id.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(s.stop(), 0);
}

// Seven memories are stored: two share the event ev-9 and five name Bob. The pair gives the one
// association, while Bob is in too large a share of the project to link anything.
TEST(GraphServerE2e, AssociationListAndGraph) {
    GraphServer s;
    ASSERT_TRUE(s.start());
    std::string batch = R"([{"content":"standup notes","event_id":"ev-9"},{"content":"retro notes","event_id":"ev-9"})";
    for (int i = 0; i < 5; ++i) batch += R"(,{"content":"bob note )" + std::to_string(i) + R"(","entities":[{"name":"Bob","kind":"person"}]})";
    auto ids = s.remember(batch + "]");
    ASSERT_EQ(ids.size(), 7u) << s.log();
    // 5 of 7 memories name Bob, and 5 / 7 = 0.714. The text ends with the closing brace of the
    // whole answer, so it has to be joined on last.
    const std::string skipped =
        R"("skipped_entities":[{"name":"Bob","kind":"person","count":5,"project_total":7,"ratio":0.7142857142857143}]})";

    auto r = s.post("/v1/memories/associations", "{\"memory_id\":\"" + ids[0] + "\"}");
    EXPECT_EQ(r.body, "{\"associations\":[{\"memory_id\":\"" + ids[1] +
                          "\",\"relation\":\"same_event\",\"why\":\"同一次经历（event_id=ev-9）\","
                          "\"content_preview\":\"retro notes\"}],\"total\":1," + skipped);
    // Unlike rel_type in the stored-edge walk, the relation filter here minds the letter case, so
    // Same_Event matches nothing. An unknown memory gives the same empty list, and both answers
    // still carry the skipped entities, which describe the project and not the memory asked about.
    for (const std::string& body : {"{\"memory_id\":\"" + ids[0] + "\",\"relation\":\"Same_Event\"}",
                                    std::string(R"({"memory_id":"nobody"})")}) {
        r = s.post("/v1/memories/associations", body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"associations\":[],\"total\":0," + skipped) << body;
    }

    r = s.post("/v1/memories/association-graph", "{\"memory_id\":\"" + ids[1] + "\",\"max_nodes\":0}");
    // A max_nodes of 0 does not empty the graph: the root and its neighbour are both there and
    // truncated is false. The edge starts at the root, whichever of the two ids is smaller.
    EXPECT_EQ(r.body, "{\"root\":\"" + ids[1] + "\",\"nodes\":[{\"memory_id\":\"" + ids[1] +
                          "\",\"content_preview\":\"retro notes\",\"memory_type\":\"fact\",\"event_id\":\"ev-9\","
                          "\"entities\":[]},{\"memory_id\":\"" + ids[0] +
                          "\",\"content_preview\":\"standup notes\",\"memory_type\":\"fact\",\"event_id\":\"ev-9\","
                          "\"entities\":[]}],\"edges\":[{\"from\":\"" + ids[1] + "\",\"to\":\"" + ids[0] +
                          "\",\"relation\":\"same_event\",\"why\":\"同一次经历（event_id=ev-9）\",\"hops\":1,"
                          "\"symmetric\":true,\"path\":[\"" + ids[1] + "\",\"" + ids[0] +
                          "\"]}],\"direct_count\":1,\"indirect_count\":0,\"truncated\":false}");

    // Suggestions: the shared experience; Bob is too common to suggest.
    r = s.get("/v1/associations/suggestions");
    EXPECT_EQ(r.body, R"({"count":1,"suggestions":[{"origin":"event_cluster","support":2,"text":"standup notes"}]})");

    // Confirmation anchors the trimmed id in memory_state.json.
    r = s.post("/v1/associations/confirm", "{\"memory_id\":\"  " + ids[1] + " \",\"query\":\"retro\"}");
    EXPECT_EQ(r.body, "{\"confirmed\":true,\"memory_id\":\"" + ids[1] + "\"}");
    // The request had blanks around the id. The search text has the quotes right next to it, so an
    // id stored with its blanks would not be found.
    EXPECT_NE(read_file(s.data() / "memory_state.json").find("\"memory_id\": \"" + ids[1] + "\""), std::string::npos);
    r = s.post("/v1/associations/confirm", R"({"memory_id":"   "})");
    // An id made only of blanks is empty after trimming and is treated as not given, not as an
    // unknown memory.
    EXPECT_EQ(r.body, R"({"error":"missing_memory_id","message":"必须提供 memory_id"})");
    r = s.post("/v1/associations/confirm", R"({"memory_id":"gone"})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"memory_not_found","message":"该记忆不存在或已过期"})");

    json::Value args = json::Value::object();
    args.set("memory_id", ids[1]);
    const std::string text = s.tool("association_graph", std::move(args));
    // The tool writes the same graph as text. The centre is ids[1], so the link listed is to
    // ids[0], and the counts match the JSON answer above.
    EXPECT_EQ(text, "关联图（以 `" + ids[1] + "` 为中心）\n" + std::string("══════════════════════") +
                        "\n节点 2 个 | 直接关联 1 条 | 间接关联 0 条\n\n【直接关联】由记录直接推导\n- [same_event] `" + ids[0] +
                        "`\n  依据: 同一次经历（event_id=ev-9）\n\n【间接关联】无（未发现经中间记忆可达的新节点）\n");
    EXPECT_EQ(s.stop(), 0);
}

// After writes (a forget, remembers, a correction), each followed by reads,
// the running server works out its association tables from those before
// the write; what it answers for every memory is what a fresh start, which
// builds them whole from the files, answers.
TEST(GraphServerE2e, AssociationsAfterWritesEqualThoseOfAFreshStart) {
    GraphServer s({"QVZ_TIMING=1"});
    ASSERT_TRUE(s.start());
    std::string batch = "[";
    // Each person named by four memories (too few to be common); each file
    // by a third of them, near the share past which a file is too common to
    // link, which the writes move.
    const char* people[] = {"Alice", "Bob", "Chen", "Dana", "Eve", "Finn"};
    const char* files[] = {"main.rs", "app.py", "lib.rs"};
    // The person follows from i % 6 and the file from i % 3, so each person always goes with the
    // same file: Alice has notes 0, 6, 12 and 18, all on main.rs.
    for (int i = 0; i < 24; ++i) {
        if (i) batch += ",";
        batch += fmt::format(R"({{"content":"note {} about {} and the {} change","entities":[{{"name":"{}","kind":"person"}}])",
                             i, files[i % 3], i % 2 ? "small" : "large", people[i % 6]);
        // Notes 0, 4, 8, 12, 16 and 20 get an event, which makes pairs: ev-0 has 0 and 12, ev-1
        // has 4 and 16, ev-2 has 8 and 20.
        if (i % 4 == 0) batch += fmt::format(R"(,"event_id":"ev-{}")", i % 3);
        batch += "}";
    }
    std::vector<std::string> ids = s.remember(batch + "]");
    ASSERT_EQ(ids.size(), 24u) << s.log();
    // Captures ids by reference, so each call asks about the memories listed at that moment. The
    // id in front of each body shows which memory differs when two lists are compared.
    auto answers = [&] {
        std::vector<std::string> out;
        for (const std::string& id : ids) {
            auto r = s.post("/v1/memories/associations", "{\"memory_id\":\"" + id + "\"}");
            EXPECT_EQ(r.status, 200) << r.body;
            out.push_back(id + " " + r.body);
        }
        return out;
    };
    (void)answers();  // the tables are held from here on
    // Takes away note 5, on lib.rs with Finn. That leaves 23 memories, 7 of them on lib.rs, so
    // both the counts and the total change.
    ASSERT_EQ(s.post("/v1/memories/forget", "{\"memory_id\":\"" + ids[5] + "\"}").status, 200);
    // From here on the positions after the removed one are shifted down by one.
    ids.erase(ids.begin() + 5);
    (void)answers();
    // Raises main.rs from 8 to 10 of now 25 memories, gives Alice a fifth one, brings in a new
    // person and adds a third memory to ev-1.
    const std::vector<std::string> added = s.remember(
        R"([{"content":"one more about main.rs","entities":[{"name":"Alice","kind":"person"}],"event_id":"ev-1"},)"
        R"({"content":"and a last one on main.rs too","entities":[{"name":"Gus","kind":"person"}]}])");
    ASSERT_EQ(added.size(), 2u) << s.log();
    ids.insert(ids.end(), added.begin(), added.end());
    (void)answers();
    // After the removal ids[7] is note 8, which named lib.rs. Its new text names app.py as well,
    // so an existing memory changes its links without a change in the number of memories.
    auto corrected = s.post("/v1/memories/correct",
                            "{\"memory_id\":\"" + ids[7] + "\",\"content\":\"now about app.py and lib.rs instead\"}");
    ASSERT_EQ(corrected.status, 200) << corrected.body;
    (void)answers();
    const std::vector<std::string> last = s.remember(R"([{"content":"a note on lib.rs","event_id":"ev-2"}])");
    ASSERT_EQ(last.size(), 1u) << s.log();
    ids.push_back(last[0]);
    // Must be taken before the stop, as this is what the tables worked out step by step answer.
    const std::vector<std::string> running = answers();
    const std::string log = s.log();
    EXPECT_NE(log.find("派生"), std::string::npos) << log;  // worked out, not built whole

    EXPECT_EQ(s.stop(), 0);
    ASSERT_TRUE(s.start());
    // The ids are asked in the same order, so the two lists must agree entry by entry, down to the
    // text of each body.
    EXPECT_EQ(answers(), running);
    EXPECT_EQ(s.stop(), 0);
}
