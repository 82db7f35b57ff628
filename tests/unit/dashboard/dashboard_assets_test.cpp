// The embedded file table and the two copies of the page.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dashboard/dashboard_assets.hpp"

namespace assets = qvz::dashboard_assets;

// Lookup is by exact path with a leading slash. Text types carry a charset and the binary icon
// does not.
TEST(DashboardAssets, TableHoldsTheFixedFilesWithTheirTypes) {
    std::set<std::string> paths;
    for (const auto& a : assets::all()) {
        // insert() reports false in second when the path is already there, so a duplicate fails
        // even though the set would hide it.
        EXPECT_TRUE(paths.insert(std::string(a.path)).second) << "duplicate " << a.path;
        EXPECT_FALSE(a.bytes.empty()) << a.path;
        EXPECT_NE(a.path, "/index.html");  // the page comes only through page_html
    }
    for (const char* p : {"/app.js", "/app.css", "/components.css", "/colors_and_type.css", "/favicon.svg", "/favicon.ico",
                          "/assets/logo/logo-primary.svg", "/assets/logo/logo-horizontal.svg"})
        EXPECT_TRUE(paths.contains(p)) << p;
    ASSERT_NE(assets::find("/app.js"), nullptr);
    EXPECT_EQ(assets::find("/app.js")->content_type, "application/javascript; charset=utf-8");
    EXPECT_EQ(assets::find("/favicon.ico")->content_type, "image/x-icon");
    EXPECT_EQ(assets::find("/assets/icons/icon-check.svg")->content_type, "image/svg+xml; charset=utf-8");
    // An unknown path gives a null pointer, which callers have to test before using the entry.
    EXPECT_EQ(assets::find("/missing.svg"), nullptr);
}

TEST(DashboardAssets, ScriptIsOneClosureJoinedInNameOrder) {
    std::string_view js = assets::find("/app.js")->bytes;
    // The version line and fetchBackendVersion must come before the closure opens, which keeps
    // them in the script's global scope. The closing text is searched from the end because the
    // script may contain the same characters earlier.
    auto head = js.find("var APP_VERSION = '0.11.1';");
    auto open = js.find("(function () {");
    auto tail = js.rfind("})();");
    ASSERT_NE(head, std::string_view::npos);
    ASSERT_NE(open, std::string_view::npos);
    ASSERT_NE(tail, std::string_view::npos);
    EXPECT_LT(head, open);
    // A missing text gives npos, the largest size value, so this comparison also fails when the
    // function is gone.
    EXPECT_LT(js.find("async function fetchBackendVersion"), open);
    // The core comes before the views, the publishing last.
    EXPECT_LT(js.find("function fetchWithTimeout"), js.find("function loadDashboard"));
    EXPECT_LT(js.find("function loadDashboard"), js.find("PENDING_VIEW_ACTIONS"));
}

TEST(DashboardAssets, DesktopCopyDiffersOnlyInThePortMeta) {
    std::string server = assets::page_html(assets::kServerPagePort);
    std::string desktop = assets::page_html(assets::kDesktopPagePort);
    const std::string s_meta = R"(<meta name="qvz-sidecar-port" content="3111">)";
    const std::string d_meta = R"(<meta name="qvz-sidecar-port" content="3099">)";
    auto at = server.find(s_meta);
    ASSERT_NE(at, std::string::npos);
    // Searching again from one past the first hit shows that the tag occurs once. Replacing that
    // one place must then reproduce the desktop page byte for byte.
    EXPECT_EQ(server.find(s_meta, at + 1), std::string::npos);
    std::string expected = server;
    expected.replace(at, s_meta.size(), d_meta);
    EXPECT_EQ(desktop, expected);
}

TEST(DashboardAssets, FramingPolicyNamesOnlyTheOwnAndTheShellOrigin) {
    // The full policy string is compared, so an added origin fails here.
    EXPECT_EQ(assets::frame_ancestors_policy(), "frame-ancestors 'self' qvz://dashboard.localhost");
}
