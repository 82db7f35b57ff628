// How GET /v1/code/search reads its parameters, and the 503 answers of a
// busy index.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

#include "code_index/code_search_api.hpp"
#include "http/server_state.hpp"

using namespace qvz;

// A non-empty keywords value takes precedence over query; it is split on commas and its pieces are
// trimmed, the full-width space U+3000 included.
TEST(CodeSearchApi, ReadsTermsAndTopK) {
    struct Case {
        http::QueryMap query;
        std::vector<std::string> terms;
        uint64_t top_k;
    };
    // The " , " row gives no terms although query is set, because keywords was present and only
    // its pieces were blank. A query used as fallback keeps its spaces. A whole top_k is clamped
    // to 1..100, so 0 gives 1 and 1000 gives 100; a negative, fractional, overflowing or
    // non-numeric one gives the default 5.
    const std::vector<Case> cases{
        {{}, {}, 5},
        {{{"query", " parser "}}, {" parser "}, 5},
        {{{"keywords", "router, handler"}, {"query", "x"}}, {"router", "handler"}, 5},
        {{{"keywords", " , "}, {"query", "parser"}}, {}, 5},
        {{{"keywords", ""}, {"query", "parser"}}, {"parser"}, 5},
        {{{"keywords", "a,,\u3000b\u3000,"}}, {"a", "b"}, 5},
        {{{"top_k", "0"}}, {}, 1},
        {{{"top_k", "1000"}}, {}, 100},
        {{{"top_k", "+7"}}, {}, 7},
        {{{"top_k", "abc"}}, {}, 5},
        {{{"top_k", "-3"}}, {}, 5},
        {{{"top_k", "2.5"}}, {}, 5},
        {{{"top_k", "99999999999999999999999"}}, {}, 5},
    };
    for (const Case& c : cases) {
        const auto r = code_search_api::read_request(c.query);
        EXPECT_EQ(r.terms, c.terms);
        EXPECT_EQ(r.top_k, c.top_k);
    }
}

TEST(CodeSearchApi, HeldIndexAnswersBusyInBothModes) {
    auto slot = std::make_shared<server_state::CodeSearchCell>();
    slot->backend = manager::new_code_search_engine();
    // Held across both passes of the loop, so neither request can get the lock within its 20 ms
    // wait.
    fair_lock::Guard held = fair_lock::acquire(slot->lock);
    const code_search_runner::RunLimits quick{std::chrono::milliseconds(20), std::chrono::milliseconds(100)};
    for (bool listing : {true, false}) {
        code_search_api::CodeSearchRequest req;
        if (!listing) req.terms = {"mutex"};
        // A context that ran out of work stays stopped, so each pass needs its own.
        boost::asio::io_context ioc;
        auto answer = boost::asio::co_spawn(boost::asio::make_strand(ioc),
                                            code_search_api::code_search_reply(slot, req, quick),
                                            boost::asio::use_future);
        ioc.run();
        const http::Response r = answer.get();
        EXPECT_EQ(r.result_int(), 503u);
        EXPECT_EQ(r.body(), R"({"error":"search_busy","message":"搜索服务繁忙，请稍后重试"})");
    }
}
