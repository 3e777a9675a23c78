// The HTML pages of the video site and the XML answers of the parsing service, as UTF-8.
#pragma once

#include "Manifest.h"

#include <string>

namespace flvgrab::sim {

struct Hosts {
    std::string video;    // single-video pages
    std::string channel;  // users' channel pages
    std::string show;     // show pages
    std::string player;   // the embeddable player
    std::string service;  // the parsing service
    std::string token;    // the token the service accepts
    std::string files;    // segment files
};

std::string VideoPageAddress(const Hosts& hosts, const std::string& id);
std::string FileAddress(const Hosts& hosts, const std::string& name);
// A file of an HLS stream: `stream` is "STREAM/FILE", a query after it kept.
std::string StreamAddress(const Hosts& hosts, const std::string& stream);

// A single-video page; a paid video's page also carries the paid-video notice.
std::string VideoPage(const Manifest& m, const Hosts& hosts, const Video& video);
std::string ChannelPage(const Manifest& m, const Hosts& hosts, const Channel& channel);
std::string ShowPage(const Manifest& m, const Hosts& hosts, const Show& show);
// The player page for an id; video is null when no such video exists.
std::string PlayerPage(const Hosts& hosts, const std::string& id, const Video* video);
std::string NotFoundPage(const Hosts& hosts, const std::string& path);

// The service's answer for a resolved video in one quality (a stream's: one row, its playlist).
std::string ServiceAnswer(const Manifest& m, const Hosts& hosts, const Video& video,
                          const std::string& quality);
// An answer without title or segments, as the service gives for requests it cannot serve.
std::string ServiceError(int code, const std::string& message);

// Display form of a byte count, as the service's second size element shows it.
std::string DisplaySize(std::uint64_t bytes);

}  // namespace flvgrab::sim
