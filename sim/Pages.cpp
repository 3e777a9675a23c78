/*
 * Builds every HTML page and XML answer sitesim serves, each as a string. Pages share Head, TopBar
 * and Footer for the common frame. They take addresses from the Hosts names through the Address
 * helpers and look videos up in the Manifest by id. Manifest text in markup goes through Escape,
 * and text in XML CDATA goes through Cdata. ServiceAnswer turns one video and quality into a parse
 * answer listing segment files or a stream playlist, and ServiceError wraps a status code and
 * message in the same envelope.
 */
#include "Pages.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

namespace flvgrab::sim {

namespace {

// Escapes &, <, > and double quotes for element text and double-quoted attributes; every other
// byte, multi-byte UTF-8 included, is copied as it is.
std::string Escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A CDATA section cannot hold "]]>"; split it the usual way.
std::string Cdata(const std::string& s) {
    std::string out = "<![CDATA[";
    std::size_t from = 0;
    // Each "]]>" is cut after its "]]", closing the section and opening a new one so that ">"
    // starts the next. For "a]]>b" the output is <![CDATA[a]]]]><![CDATA[>b]]>, and from = at + 2
    // resumes the search at that ">".
    for (std::size_t at; (at = s.find("]]>", from)) != std::string::npos; from = at + 2) {
        out += s.substr(from, at + 2 - from) + "]]><![CDATA[";
    }
    out += s.substr(from) + "]]>";
    return out;
}

// extra is written raw before </head>, so callers must escape any page text they put in it.
std::string Head(const std::string& title, const std::string& extra = "") {
    std::ostringstream o;
    o << "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
         "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
      << "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n"
      << "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\n"
      << "<title>" << Escape(title) << "</title>\n"
      << "<meta name=\"keywords\" content=\"视频,视频分享,视频搜索,视频播放\" />\n"
      << "<link rel=\"stylesheet\" type=\"text/css\" href=\"/css/global.css?v=20130611\" />\n"
      << "<script type=\"text/javascript\">\n"
      << "var Nova = {}; document.domain = \"youku.com\";\n"
      << "window.onerror = function(){ return true; };\n"
      << "if (window.location.hash.indexOf('#') >= 0 && 1 < 2) { /* <a href=\"x\"> */ }\n"
      << "</script>\n"
      << extra << "</head>\n";
    return o.str();
}

std::string TopBar(const Hosts& h) {
    std::ostringstream o;
    // Every link points at the show host except the fourth nav item, which points at the channel
    // host.
    o << "<div class=\"yk-head\">\n"
      << "<div class=\"yk-logo\"><a href=\"http://" << h.show
      << "/\" title=\"优酷首页\">优酷</a></div>\n"
      << "<ul class=\"yk-nav\">\n"
      << "<li><a href=\"http://" << h.show << "/\">首页</a></li>\n"
      << "<li><a href=\"http://" << h.show << "/v/\">视频</a></li>\n"
      << "<li><a href=\"http://" << h.show << "/tv/\">电视剧</a></li>\n"
      << "<li><a href=\"http://" << h.channel << "/\">我的频道</a></li>\n"
      << "</ul>\n"
      << "<form action=\"http://" << h.show
      << "/search\" method=\"get\">"
         "<input type=\"text\" name=\"q\" value=\"\" /><button "
         "type=\"submit\">搜索</button></form>\n"
      << "</div>\n";
    return o.str();
}

std::string Footer() {
    // The page script appends the current time to the stats script's address, so each load asks
    // for a different URL.
    return "<div class=\"yk-footer\">\n"
           "<p>Copyright&copy;2013 优酷 youku.com 版权所有 | 京ICP证060288号 | "
           "<a href=\"/about/\">关于我们</a> | <a href=\"/help/\">帮助中心</a></p>\n"
           "</div>\n"
           "<script type=\"text/javascript\">\n"
           "(function(){ var s = document.createElement('script'); s.async = true;\n"
           "  s.src = '/js/stat.js?' + (+new Date()); document.body.appendChild(s); })();\n"
           "</script>\n"
           "</body>\n</html>\n";
}

}  // namespace

std::string VideoPageAddress(const Hosts& hosts, const std::string& id) {
    return "http://" + hosts.video + "/v_show/id_" + id + ".html";
}

std::string FileAddress(const Hosts& hosts, const std::string& name) {
    return "http://" + hosts.files + "/f/" + name;
}

std::string StreamAddress(const Hosts& hosts, const std::string& stream) {
    return "http://" + hosts.files + "/hls/" + stream;
}

std::string DisplaySize(std::uint64_t bytes) {
    char buf[64];
    // Uses binary units with one decimal below 1 MiB and two above: 1536 gives "1.5K", 1048576
    // gives "1.00M", 3221225472 gives "3.00G".
    if (bytes < 1024 * 1024) {
        std::snprintf(buf, sizeof buf, "%.1fK", static_cast<double>(bytes) / 1024.0);
    } else if (bytes < 1024ull * 1024 * 1024) {
        std::snprintf(buf, sizeof buf, "%.2fM", static_cast<double>(bytes) / (1024.0 * 1024.0));
    } else {
        std::snprintf(buf, sizeof buf, "%.2fG",
                      static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    }
    return buf;
}

std::string VideoPage(const Manifest& m, const Hosts& h, const Video& v) {
    std::ostringstream o;
    o << Head(v.title + "—在线播放—优酷网，视频高清在线观看",
              "<script type=\"text/javascript\">var videoId2 = '" + v.id +
                  "'; var paid = " + (v.paid ? "1" : "0") + ";</script>\n")
      << "<body class=\"page-play\">\n"
      << TopBar(h) << "<!--标题 播放器 播放列表-->\n"
      << "<div id=\"vpofficialtitle\"><h1 class=\"title\">" << Escape(v.title) << "</h1></div>\n";
    // Paid videos get a purchase notice above the player; the rest of the page is the same.
    if (v.paid) {
        o << "<div class=\"vip-tip\"><p>该视频为付费视频，开通会员或购买后即可观看完整版。</p>"
             "<a href=\"http://"
          << h.show << "/vip/\">立即购买</a></div>\n";
    }
    o << "<div id=\"player\">\n"
      << "<embed src=\"http://" << h.player << "/player.php/sid/" << v.id
      << "/v.swf\" allowFullScreen=\"true\" quality=\"high\" width=\"610\" height=\"498\" "
         "align=\"middle\" allowScriptAccess=\"always\" type=\"application/x-shockwave-flash\">"
         "</embed>\n"
      << "</div>\n"
      << "<div class=\"vpactionbar\"><span class=\"play-count\">播放: 1,024,768</span> "
         "<span>评论: 356</span> <a href=\"javascript:;\" class=\"fav\">收藏</a></div>\n"
      << "<div class=\"playlist\">\n<h3>相关视频</h3>\n<ul class=\"items\">\n";
    // The related list holds up to four other unpaid videos in manifest order. Once n reaches 4
    // the rest are skipped, and the page's own video is never listed.
    int n = 0;
    for (const auto& other : m.videos) {
        if (other.id == v.id || other.paid || n == 4) continue;
        ++n;
        o << "<li class=\"item\"><a href=\"" << VideoPageAddress(h, other.id)
          << "\" target=\"_blank\" "
          << "title=\"" << Escape(other.title) << "\">" << Escape(other.title) << "</a></li>\n";
    }
    o << "</ul>\n</div>\n"
      << "<div class=\"comments\"><p>网友评论：画质不错，支持一下！</p></div>\n"
      << Footer();
    return o.str();
}

std::string ChannelPage(const Manifest& m, const Hosts& h, const Channel& c) {
    // An empty owner falls back to the channel path for both the title and the heading.
    const std::string owner = c.owner.empty() ? c.path : c.owner;
    std::ostringstream o;
    o << Head(owner + "的频道 - 优酷视频") << "<body class=\"page-channel\">\n"
      << TopBar(h) << "<div class=\"user-info\"><h2>" << Escape(owner)
      << "</h2><p>订阅 1,208 · 视频 " << c.videos.size() << "</p></div>\n"
      << "<div class=\"box\">\n<div class=\"head\"><h3>最新发布</h3>"
      << "<a href=\"http://" << h.channel << "/" << c.path << "/videos\">更多</a></div>\n"
      << "<ul class=\"v-list\">\n";
    // Lookalikes the listing must pass over, each on a line of its own: one space before href,
    // another attribute order, and a link broken over two lines.
    o << "<li class=\"v ad\"><a title=\"推广：热门游戏\" target=\"video\" href=\""
      << VideoPageAddress(h, "XMTAwMDAwMDAw") << "\"></a></li>\n";
    // Real entries carry two spaces before href, unlike the ad above it, and their duration cycles
    // 00:01:12 to 00:09:12 by index.
    std::size_t i = 0;
    for (const auto& id : c.videos) {
        // An id with no video in the manifest is still listed, using the id as its title.
        const Video* v = m.FindVideo(id);
        const std::string title = v ? v->title : id;
        o << "<li class=\"v\"><div class=\"v-thumb\"><img src=\"/img/" << id
          << ".jpg\" alt=\"\" /><a title=\"" << Escape(title) << "\" target=\"video\"  href=\""
          << VideoPageAddress(h, id) << "\"></a></div>"
          << "<div class=\"v-meta\"><span class=\"v-time\">00:0" << (i % 9 + 1)
          << ":12</span> <span>" << (i + 1) << "天前</span></div></li>\n";
        // The lookalikes follow the second and third real entries (i == 1 and i == 2), so a
        // channel with fewer videos shows fewer of them.
        if (i == 1) {
            o << "<li class=\"v\"><a target=\"video\"  title=\"频道预告片\" href=\""
              << VideoPageAddress(h, "XMTAwMDAwMDAx") << "\"></a></li>\n";
        }
        if (i == 2) {
            o << "<li class=\"v\"><a title=\"往期回顾\" target=\"video\"\n  href=\""
              << VideoPageAddress(h, "XMTAwMDAwMDAy") << "\"></a></li>\n";
        }
        ++i;
    }
    o << "</ul>\n</div>\n"
      << "<div class=\"box\"><h3>频道公告</h3><p>欢迎来到我的频道，每周更新！</p>"
      << "<a href=\"http://" << h.channel << "/" << c.path
      << "/about\" title=\"关于\">关于</a></div>\n"
      << Footer();
    return o.str();
}

std::string ShowPage(const Manifest& m, const Hosts& h, const Show& s) {
    std::ostringstream o;
    o << Head(s.title + "—电视剧—优酷网") << "<body class=\"page-show\">\n"
      << TopBar(h) << "<div class=\"baseinfo\"><h1 class=\"title\"><span class=\"name\">"
      << Escape(s.title) << "</span></h1><p>地区: 大陆 类型: 剧情 / 都市 集数: " << s.videos.size()
      << "</p></div>\n"
      << "<div id=\"episode_wrap\"><ul class=\"episode\">\n";
    // A link in another attribute order and one broken over two lines, neither to be listed.
    o << "<li><a title=\"片花\" href=\"" << VideoPageAddress(h, "XMTAwMDAwMDEw")
      << "\" charset=\"420-2-0\" target=\"_blank\">片花</a></li>\n";
    std::size_t i = 0;
    for (const auto& id : s.videos) {
        const Video* v = m.FindVideo(id);
        const std::string title = v ? v->title : id;
        // Episodes are numbered from 1 in both the text and charset. The newline is left out after
        // i = 1, 4, 7 and so on, so episodes 2 and 3, then 5 and 6, share a line.
        o << "<li><a href=\"" << VideoPageAddress(h, id) << "\" title=\"" << Escape(title)
          << "\" charset=\"420-2-" << (i + 1) << "\" target=\"_blank\">" << (i + 1) << "</a></li>";
        // Two episodes share a line now and then, as on the real pages.
        if (i % 3 != 1) o << "\n";
        // After the fourth episode comes an extra link whose charset sits on a second line.
        if (i == 3) {
            o << "<li><a href=\"" << VideoPageAddress(h, "XMTAwMDAwMDEx")
              << "\" title=\"花絮\"\n charset=\"420-2-99\" target=\"_blank\">花絮</a></li>\n";
        }
        ++i;
    }
    // The leading newline ends the last line when the final episode was left without its own.
    o << "\n</ul></div>\n"
      << "<div class=\"related\"><h3>猜你喜欢</h3><ul>"
      << "<li><a href=\"http://" << h.show
      << "/show_page/id_z0000000000000000.html\" "
         "target=\"_blank\">其他节目</a></li></ul></div>\n"
      << Footer();
    return o.str();
}

std::string PlayerPage(const Hosts& h, const std::string& id, const Video* v) {
    std::ostringstream o;
    // id may name no video; the page then shows a placeholder title and no link back.
    const std::string title = v ? v->title : "视频不存在";
    o << "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\" />\n<title>" << Escape(title)
      << "</title>\n<style>body{margin:0;background:#111;color:#eee;font-family:sans-serif}"
         "#screen{width:100%;height:100vh;display:flex;flex-direction:column;"
         "align-items:center;justify-content:center}</style>\n</head>\n<body>\n"
      << "<div id=\"screen\">\n<h1 id=\"title\">" << Escape(title) << "</h1>\n"
      << "<p id=\"vid\">" << Escape(id) << "</p>\n";
    if (v) {
        o << "<p><a href=\"" << VideoPageAddress(h, v->id) << "\" target=\"_blank\">"
          << "在优酷观看</a></p>\n";
    }
    o << "</div>\n</body>\n</html>\n";
    return o.str();
}

std::string NotFoundPage(const Hosts& h, const std::string& path) {
    std::ostringstream o;
    o << Head("404 - 页面不存在 - 优酷网") << "<body>\n"
      << TopBar(h) << "<div class=\"error\"><h2>抱歉，您访问的页面不存在</h2><p>" << Escape(path)
      << "</p><a href=\"http://" << h.show << "/\">返回首页</a></div>\n"
      << Footer();
    return o.str();
}

std::string ServiceAnswer(const Manifest& m, const Hosts& h, const Video& v,
                          const std::string& quality) {
    struct Row {
        std::string address;
        const char* type;
        std::uint64_t size;
        double seconds;
    };
    std::vector<Row> rows;
    // A stream replaces segments entirely: one row, whatever quality was asked for.
    if (!v.stream.empty()) {
        // One row naming the playlist; its size is the playlist's own.
        std::error_code error;
        const auto path = m.folder / "hls" / v.stream.substr(0, v.stream.find('?'));
        // An unreadable playlist gives size 0 instead of an error; LoadManifest already required
        // it to exist.
        const std::uintmax_t size = std::filesystem::file_size(path, error);
        rows.push_back({StreamAddress(h, v.stream), "m3u8", error ? 0 : size, v.seconds});
    } else {
        // A quality the video lacks yields zero rows: an answer with count 0 and duration 0.
        const auto it = v.segments.find(quality);
        if (it != v.segments.end()) {
            for (const auto& n : it->second) {
                // f is not null for a manifest from LoadManifest, which refuses segment names that
                // match no file.
                const FileEntry* f = m.FindFile(n);
                rows.push_back({FileAddress(h, n), "flv", f->size, f->seconds});
            }
        }
    }
    double total = 0;
    // The total is the sum of row seconds, truncated when written: three 2.5 s segments give 7.
    for (const Row& row : rows) total += row.seconds;
    std::ostringstream o;
    o << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      << "<parse>\n<status>0</status>\n"
      << "<title> " << Cdata(v.title) << "</title>\n"
      << "<site>youku</site>\n<vid>" << v.id << "</vid>\n"
      << "<hd>" << quality << "</hd>\n<count>" << rows.size() << "</count>\n"
      << "<duration>" << static_cast<long long>(total) << "</duration>\n<files>\n";
    int k = 0;
    for (const Row& row : rows) {
        char seconds[32];
        // %g drops trailing zeros: 2 prints as "2", 6.5 as "6.5".
        std::snprintf(seconds, sizeof seconds, "%g", row.seconds);
        // Rounds to the nearest second for mm:ss: 89.6 becomes 90, shown as 01:30, and minutes are
        // not capped at 59.
        const long long s = static_cast<long long>(row.seconds + 0.5);
        char time[32];
        std::snprintf(time, sizeof time, "%02lld:%02lld", s / 60, s % 60);
        // Files are numbered from 0, and each carries two size elements: the exact byte count,
        // then DisplaySize's text.
        o << "<file no=\"" << k++ << "\"><furl>" << Cdata(row.address) << "</furl><ftype>"
          << row.type << "</ftype><size>" << row.size << "</size><seconds>" << seconds
          << "</seconds><size>" << DisplaySize(row.size) << "</size><time>" << time
          << "</time></file>\n";
    }
    o << "</files>\n<copyright>sitesim</copyright>\n</parse>\n";
    return o.str();
}

std::string ServiceError(int code, const std::string& message) {
    std::ostringstream o;
    o << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      << "<parse>\n<status>" << code << "</status>\n<error>" << Escape(message)
      << "</error>\n</parse>\n";
    return o.str();
}

}  // namespace flvgrab::sim
