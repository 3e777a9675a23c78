#include "engine/StreamRun.h"

#include "engine/VideoFiles.h"
#include "engine/VideoRecord.h"
#include "flv/ByteIo.h"
#include "hls/Decrypt.h"
#include "hls/HlsJoin.h"
#include "hls/TsReader.h"
#include "net/TextFetch.h"
#include "resolve/ParsingService.h"
#include "text/Ascii.h"
#include "text/Text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

namespace flvgrab {

namespace fs = std::filesystem;

namespace {

constexpr char kIndexFirstLine[] = "flvgrab stream 1";
constexpr char kAudioPlaylistEnding[] = ".audio.m3u8";

// The path of an address: after the host, before the query or fragment.
std::string PathOf(const std::string& address) {
    std::size_t start = address.find("://");
    start = start == std::string::npos ? 0 : address.find('/', start + 3);
    if (start == std::string::npos) return "/";
    const std::size_t end = address.find_first_of("?#", start);
    return address.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The playlists a stream is made of, as read: the text and the address each came from.
struct StreamPlaylists {
    std::string source;   // the address asked for
    std::string quality;  // as asked; empty for a media playlist
    std::string mediaAddress;
    std::string mediaText;
    std::string audioAddress;  // empty: no separate audio
    std::string audioText;
    // The chosen variant's BANDWIDTH (bits per second) for estimates of the pieces' sizes;
    // 0 when the playlist named none (a media playlist).
    std::uint64_t bandwidth = 0;
};

struct Fetched {
    std::string address;  // after redirects: what the playlist's own addresses are relative to
    std::string text;
};

Fetched FetchPlaylist(const std::string& address, int retries, const std::string& what) {
    TextFetchOptions options;
    options.retries = retries;
    TextFetchResult result = FetchText(address, options);
    if (!result.ok)
        throw hls::PlaylistError("the " + what + " could not be fetched: " + result.failure);
    return {result.address, std::move(result.body)};
}

hls::MediaPlaylist MediaOf(const std::string& text, const std::string& address,
                           const std::string& what) {
    hls::Playlist playlist = hls::ParsePlaylist(text, address);
    if (!std::holds_alternative<hls::MediaPlaylist>(playlist))
        throw hls::PlaylistError("the " + what + " at " + address +
                                 " is a master playlist, not one of pieces");
    hls::MediaPlaylist media = std::get<hls::MediaPlaylist>(std::move(playlist));
    if (media.pieces.empty())
        throw hls::PlaylistError("the " + what + " at " + address + " names no piece");
    return media;
}

// The server's playlists now: the master's variant for the quality and its default audio.
// Throws PlaylistError for anything that cannot be downloaded.
StreamPlaylists FetchStreamPlaylists(const StreamRequest& request) {
    StreamPlaylists kept;
    kept.source = request.address;
    const Fetched first = FetchPlaylist(request.address, request.retries, "playlist");
    hls::Playlist playlist = hls::ParsePlaylist(first.text, first.address);
    if (std::holds_alternative<hls::MediaPlaylist>(playlist)) {
        MediaOf(first.text, first.address, "playlist");
        kept.mediaAddress = first.address;
        kept.mediaText = first.text;
        return kept;
    }
    const auto& master = std::get<hls::MasterPlaylist>(playlist);
    if (master.variants.empty())
        throw hls::PlaylistError("the master playlist at " + first.address + " names no variant");
    kept.quality = request.quality;
    const hls::Variant& variant = hls::ChooseVariant(master, request.quality);
    kept.bandwidth = variant.bandwidth;
    const Fetched media = FetchPlaylist(variant.address, request.retries, "variant's playlist");
    MediaOf(media.text, media.address, "variant's playlist");
    kept.mediaAddress = media.address;
    kept.mediaText = media.text;
    if (const hls::AudioRendition* audio = master.AudioFor(variant); audio != nullptr) {
        const Fetched sound = FetchPlaylist(audio->address, request.retries, "audio playlist");
        MediaOf(sound.text, sound.address, "audio playlist");
        kept.audioAddress = sound.address;
        kept.audioText = sound.text;
    }
    return kept;
}

fs::path IndexFile(const fs::path& folder, const std::string& name) {
    return folder / (name + kStreamIndexExtension);
}
fs::path MediaFile(const fs::path& folder, const std::string& name) {
    return folder / (name + ".m3u8");
}
fs::path AudioFile(const fs::path& folder, const std::string& name) {
    return folder / (name + kAudioPlaylistEnding);
}

bool OneLine(const std::string& text) {
    return text.find_first_of("\r\n\t") == std::string::npos;
}

// A file as it is on disk, read into a string of its size; nullopt when it cannot be read.
std::optional<std::string> ReadWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!in) return std::nullopt;
    return bytes;
}

bool WriteWhole(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

// The playlists an earlier run kept in `folder`; nullopt when they are not all there.
std::optional<StreamPlaylists> ReadKept(const fs::path& folder, const std::string& name) {
    const std::optional<std::string> index = ReadWhole(IndexFile(folder, name));
    if (!index) return std::nullopt;
    std::istringstream lines(*index);
    std::string line;
    if (!std::getline(lines, line) || line != kIndexFirstLine) return std::nullopt;
    StreamPlaylists kept;
    bool ended = false;
    while (std::getline(lines, line)) {
        if (line == "end") {
            ended = true;
            break;
        }
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) return std::nullopt;
        const std::string key = line.substr(0, tab);
        std::string value = line.substr(tab + 1);
        if (key == "source")
            kept.source = std::move(value);
        else if (key == "quality")
            kept.quality = std::move(value);
        else if (key == "media")
            kept.mediaAddress = std::move(value);
        else if (key == "audio")
            kept.audioAddress = std::move(value);
        else if (key == "bandwidth")
            kept.bandwidth = std::strtoull(value.c_str(), nullptr, 10);
        else
            return std::nullopt;
    }
    if (!ended || kept.source.empty() || kept.mediaAddress.empty()) return std::nullopt;
    const std::optional<std::string> media = ReadWhole(MediaFile(folder, name));
    if (!media) return std::nullopt;
    kept.mediaText = *media;
    if (!kept.audioAddress.empty()) {
        const std::optional<std::string> audio = ReadWhole(AudioFile(folder, name));
        if (!audio) return std::nullopt;
        kept.audioText = *audio;
    }
    return kept;
}

// Keeps the playlists in `folder`, the index last (written whole, then renamed), so that an
// index names only playlists that are there. Returns a problem, empty when all is written.
std::string WriteKept(const fs::path& folder, const std::string& name,
                      const StreamPlaylists& kept) {
    std::error_code error;
    fs::remove(IndexFile(folder, name), error);
    if (!WriteWhole(MediaFile(folder, name), kept.mediaText) ||
        (!kept.audioAddress.empty() && !WriteWhole(AudioFile(folder, name), kept.audioText)))
        return "cannot keep the playlist in " + folder.string();
    if (!OneLine(kept.source) || !OneLine(kept.quality) || !OneLine(kept.mediaAddress) ||
        !OneLine(kept.audioAddress))
        return {};  // not kept for a later run: it fetches the playlists again
    std::string index = std::string(kIndexFirstLine) + "\nsource\t" + kept.source + "\nquality\t" +
                        kept.quality + "\nmedia\t" + kept.mediaAddress + "\n";
    if (!kept.audioAddress.empty()) index += "audio\t" + kept.audioAddress + "\n";
    if (kept.bandwidth > 0) index += "bandwidth\t" + std::to_string(kept.bandwidth) + "\n";
    index += "end\n";
    const fs::path file = IndexFile(folder, name);
    fs::path fresh = file;
    fresh += ".new";
    if (!WriteWhole(fresh, index)) return "cannot keep the playlist in " + folder.string();
    fs::rename(fresh, file, error);
    if (error) return "cannot keep the playlist in " + folder.string() + ": " + error.message();
    return {};
}

// The bytes of a resource that a piece (or initialization section) names: a byte range is
// fetched as a file of its own.
ByteWindow WindowOf(const std::optional<hls::ByteRange>& range) {
    if (!range) return {};
    return {static_cast<std::int64_t>(range->offset), static_cast<std::int64_t>(range->length)};
}

// Where each of a stream's resources lies on disk.
struct StreamLayout {
    hls::MediaPlaylist main;
    std::optional<hls::MediaPlaylist> audio;
    std::vector<std::string> addresses;  // of the video's files, in order
    std::vector<ByteWindow> windows;     // ... and the bytes of each address it holds
    std::vector<double> seconds;         // ... and the seconds of the main playlist's pieces
    std::vector<fs::path> files;
    std::map<std::string, std::size_t> fileOf;  // windowed address -> index in files

    const fs::path& FileFor(const std::string& address,
                            const std::optional<hls::ByteRange>& range = std::nullopt) const {
        return files.at(fileOf.at(WindowedAddress(address, WindowOf(range))));
    }
};

// Adds the files of one media playlist: each resource once, each key and initialization
// section once. A byte-range piece is its range alone, fetched as a range: a playlist naming
// part of a big file fetches that part, and each piece continues on its own after a kill.
// `prefix` tells the audio's apart.
void AddFiles(StreamLayout& layout, const hls::MediaPlaylist& playlist, const fs::path& folder,
              const std::string& prefix, bool main) {
    int pieces = 0;
    int keys = 0;
    int inits = 0;
    auto add = [&](const std::string& address, const std::optional<hls::ByteRange>& range,
                   const auto& fileName, double seconds = 0) {
        const ByteWindow window = WindowOf(range);
        const std::string key = WindowedAddress(address, window);
        if (layout.fileOf.count(key) != 0) return;
        layout.fileOf[key] = layout.files.size();
        layout.addresses.push_back(address);
        layout.windows.push_back(window);
        layout.seconds.push_back(main ? seconds : 0);
        layout.files.push_back(folder / fileName());
    };
    for (const hls::Piece& piece : playlist.pieces) {
        if (piece.key.method == hls::Key::Method::kAes128)
            add(piece.key.address, std::nullopt,
                [&] { return prefix + "key" + std::to_string(keys++) + ".bin"; });
        if (piece.map)
            add(piece.map->address, piece.map->range,
                [&] { return prefix + "init" + std::to_string(inits++) + ".mp4"; });
        add(
            piece.address, piece.range,
            [&] { return prefix + std::to_string(pieces++) + (piece.map ? ".m4s" : ".ts"); },
            piece.duration);
    }
}

// A file of the stream for the join, which cannot go on without it.
std::string JoinInput(const fs::path& file) {
    std::optional<std::string> bytes = ReadWhole(file);
    if (!bytes) throw flv::IoError("cannot read " + file.string());
    return std::move(*bytes);
}

// The pieces of one playlist as the joiner reads them: read from their files, decrypted.
hls::PieceList PiecesOf(std::shared_ptr<const StreamLayout> layout, bool audio) {
    const hls::MediaPlaylist& playlist = audio ? *layout->audio : layout->main;
    hls::PieceList list;
    for (const hls::Piece& piece : playlist.pieces) {
        list.names.push_back(layout->FileFor(piece.address, piece.range).filename().string());
        list.discontinuities.push_back(piece.discontinuity);
    }
    auto keys = std::make_shared<std::map<std::string, std::string>>();
    list.load = [layout, audio, keys](std::size_t index) {
        const hls::MediaPlaylist& pieces = audio ? *layout->audio : layout->main;
        const hls::Piece& piece = pieces.pieces.at(index);
        std::string bytes = JoinInput(layout->FileFor(piece.address, piece.range));
        if (piece.key.method != hls::Key::Method::kAes128) return bytes;
        auto key = keys->find(piece.key.address);
        if (key == keys->end()) {
            const fs::path& file = layout->FileFor(piece.key.address);
            std::string value = JoinInput(file);
            if (value.size() != 16)
                throw hls::DecryptError("the key from " + piece.key.address + " is " +
                                        std::to_string(value.size()) +
                                        " bytes long, not the 16 of an AES-128 key");
            key = keys->emplace(piece.key.address, std::move(value)).first;
        }
        try {
            return hls::DecryptAes128(bytes, key->second, piece.key.iv);
        } catch (const hls::DecryptError& e) {
            throw hls::DecryptError(
                layout->FileFor(piece.address, piece.range).filename().string() +
                " does not decrypt with the key from " + piece.key.address + ": " + e.what());
        }
    };
    list.loadInit = [layout, audio](std::size_t index) {
        const hls::MediaPlaylist& pieces = audio ? *layout->audio : layout->main;
        const hls::Piece& piece = pieces.pieces.at(index);
        if (!piece.map) return std::string();
        return JoinInput(layout->FileFor(piece.map->address, piece.map->range));
    };
    return list;
}

// Writes `output` as output.part, whole and synced, then links it to its name, so a file there
// already (or one that appeared meanwhile) is never replaced.
JoinerOutcome WriteJoined(const fs::path& output,
                          const std::function<void(flv::FileWriter&)>& write) {
    JoinerOutcome outcome;
    std::error_code error;
    if (fs::exists(output, error)) {
        outcome.message = output.string() + " is there already and is not replaced";
        return outcome;
    }
    fs::path part = output;
    part += ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        outcome.message = "cannot create " + part.string() + ": " +
                          std::error_code(errno, std::generic_category()).message();
        return outcome;
    }
    try {
        flv::FileWriter out(fd, part.string(), 1 << 20);
        write(out);
        out.Flush();
        if (::fsync(fd) != 0) throw flv::IoError("cannot write " + part.string());
        outcome.success = true;
    } catch (const std::exception& e) {
        outcome.message = e.what();
    }
    if (::close(fd) != 0 && outcome.success) {
        outcome.success = false;
        outcome.message = "cannot write " + part.string();
    }
    if (outcome.success) {
        // Never over a file that appeared meanwhile: link fails where rename would replace.
        if (::link(part.c_str(), output.c_str()) != 0) {
            outcome.success = false;
            outcome.message = "cannot name the joined file " + output.string() + ": " +
                              std::error_code(errno, std::generic_category()).message();
        }
    }
    fs::remove(part, error);
    return outcome;
}

// The stream's join into the format asked for; MP4 when FLV is asked and cannot carry the
// stream's codecs, `job.output` then naming the MP4 file and the message saying why.
JoinerOutcome JoinStream(const std::shared_ptr<const StreamLayout>& layout, JoinJob& job,
                         JoinFormat asked) {
    JoinerOutcome outcome;
    std::error_code error;
    if (fs::exists(job.output, error)) {
        outcome.message = job.output.string() + " is there already and is not replaced";
        return outcome;
    }
    try {
        const hls::PieceList main = PiecesOf(layout, false);
        std::optional<hls::PieceList> audio;
        if (layout->audio) audio = PiecesOf(layout, true);
        hls::PiecesJoin join(main, audio ? &*audio : nullptr);
        bool flv = asked == JoinFormat::Flv;
        std::string note;
        if (flv && !join.FlvProblem().empty()) {
            flv = false;
            note = "joined into MP4, as FLV cannot carry this stream: " + join.FlvProblem();
            job.output.replace_extension(JoinedFileExtension(JoinFormat::Mp4));
        }
        outcome = WriteJoined(job.output, [&](flv::FileWriter& out) {
            if (flv) {
                join.WriteFlv(out);
            } else {
                join.WriteMp4(out);
            }
        });
        if (outcome.success) outcome.message = note;
    } catch (const std::exception& e) {
        outcome.success = false;
        outcome.message = e.what();
    }
    outcome.exitCode = outcome.success ? 0 : 1;
    return outcome;
}

// Where a stream's files go: FOLDER/0.ts ... (a folder of its own) or, in the batch layout,
// FOLDER/NAME0.ts ...; the playlists, index, record and joined file are NAME.* in FOLDER.
struct StreamPlace {
    fs::path folder;
    std::string name;
    std::string filePrefix;
};

// The video plan of the stream at `place` with these playlists. A stream resolved from a page
// is that page's video (as segment videos are); one asked for by address is its playlist's.
VideoPlan StreamPlan(const StreamPlace& place, const StreamPlaylists& kept,
                     const StreamOrigin& origin, JoinFormat asked) {
    const fs::path& folder = place.folder;
    auto layout = std::make_shared<StreamLayout>();
    layout->main = MediaOf(kept.mediaText, kept.mediaAddress, "playlist");
    if (!kept.audioAddress.empty())
        layout->audio = MediaOf(kept.audioText, kept.audioAddress, "audio playlist");
    AddFiles(*layout, layout->main, folder, place.filePrefix, true);
    if (layout->audio) AddFiles(*layout, *layout->audio, folder, place.filePrefix + "a", false);

    const std::string& name = place.name;
    VideoPlan plan;
    plan.name = name;
    plan.stream = true;
    plan.identity.page = origin.page.empty() ? kept.source : origin.page;
    plan.identity.quality = origin.page.empty() ? kept.quality : origin.qualityDigit;
    for (std::size_t k = 0; k < layout->addresses.size(); ++k) {
        plan.identity.addresses.push_back(
            WindowedAddress(layout->addresses[k], layout->windows[k]));
        plan.addresses.push_back(Utf8ToAnsi(layout->addresses[k]));
        // A range's length is exact; a piece's seconds at the variant's bandwidth are an
        // estimate until it answers; other files say their size when they answer.
        std::int64_t hint = -1;
        if (!layout->windows[k].Whole())
            hint = layout->windows[k].length;
        else if (kept.bandwidth > 0 && layout->seconds[k] > 0)
            hint = static_cast<std::int64_t>(layout->seconds[k] *
                                             static_cast<double>(kept.bandwidth) / 8);
        plan.sizeHints.push_back(hint);
    }
    plan.windows = layout->windows;
    plan.files = layout->files;
    plan.record = VideoRecordFor(folder, name);
    plan.format = asked;
    plan.joinJob.output = JoinedFileFor(folder, name, asked);
    plan.joinJob.inputs = plan.files;
    plan.joinJob.inputs.push_back(MediaFile(folder, name));
    if (layout->audio) plan.joinJob.inputs.push_back(AudioFile(folder, name));
    plan.joinJob.inputs.push_back(IndexFile(folder, name));
    std::shared_ptr<const StreamLayout> shared = layout;
    plan.joinBy = [shared, asked](JoinJob& job) { return JoinStream(shared, job, asked); };
    return plan;
}

}  // namespace

std::string StreamNameFor(const std::string& address) {
    const std::string path = PathOf(address);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (parts.empty()) return "stream";
    std::string stem = parts.back();
    if (const std::size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0)
        stem.resize(dot);
    static const char* const kCommon[] = {"index", "master", "playlist", "prog_index",
                                          "main",  "video",  "stream",   "chunklist"};
    const bool common = std::any_of(std::begin(kCommon), std::end(kCommon),
                                    [&](const char* name) { return AsciiLowerUtf8(stem) == name; });
    if (common && parts.size() > 1) return parts[parts.size() - 2];
    return stem.empty() ? "stream" : stem;
}

bool LooksLikePlaylistAddress(const std::string& address) {
    const std::string path = AsciiLowerUtf8(PathOf(address));
    return path.size() > 5 && path.compare(path.size() - 5, 5, ".m3u8") == 0;
}

bool IsPlaylistContentType(const std::string& contentType) {
    const std::string type = AsciiLowerUtf8(contentType.substr(0, contentType.find(';')));
    return type == "application/vnd.apple.mpegurl" || type == "audio/mpegurl" ||
           type == "application/x-mpegurl" || type == "audio/x-mpegurl";
}

namespace {

// Where a stream is added: how its usable name is chosen and its video started.
struct StreamSite {
    // The plan `planFor` makes for the first usable name of `base`.
    std::function<VideoPlan(const std::string& base,
                            const std::function<VideoPlan(const std::string& name)>& planFor)>
        usable;
    std::function<StreamPlace(const std::string& name)> placeOf;
    std::function<FolderVideo(VideoPlan)> start;
    bool continues = true;
    JoinFormat format = JoinFormat::Mp4;
};

// The kept playlists an earlier run left for this same request: of the same address (or, for
// a stream resolved from a page, of the same page and quality digit, whatever token the
// playlist's address carries now) and the same variant choice.
std::optional<StreamPlaylists> KeptFor(const StreamPlace& place, const StreamRequest& request,
                                       const StreamOrigin& origin) {
    std::error_code error;
    const fs::path record = VideoRecordFor(place.folder, place.name);
    if (!fs::exists(record, error)) return std::nullopt;
    std::optional<StreamPlaylists> kept = ReadKept(place.folder, place.name);
    if (!kept || !(kept->quality.empty() || kept->quality == request.quality)) return std::nullopt;
    if (origin.page.empty()) {
        if (kept->source != request.address) return std::nullopt;
    } else {
        const std::optional<VideoRecord> earlier = ReadVideoRecord(record);
        if (!earlier || earlier->identity.page != origin.page ||
            earlier->identity.quality != origin.qualityDigit)
            return std::nullopt;
    }
    return kept;
}

FolderVideo AddStreamAt(const StreamSite& site, const StreamRequest& request,
                        const StreamOrigin& origin, const std::string& base) {
    std::optional<StreamPlaylists> fresh;
    bool fromKept = false;
    FolderVideo refused;
    try {
        VideoPlan plan = site.usable(base, [&](const std::string& name) {
            const StreamPlace place = site.placeOf(name);
            if (site.continues) {
                if (std::optional<StreamPlaylists> kept = KeptFor(place, request, origin)) {
                    try {
                        fromKept = true;
                        return StreamPlan(place, *kept, origin, site.format);
                    } catch (const hls::PlaylistError&) {
                        // Kept playlists that no longer read: the server's are taken instead.
                    }
                }
            }
            fromKept = false;
            if (!fresh) fresh = FetchStreamPlaylists(request);
            return StreamPlan(place, *fresh, origin, site.format);
        });
        const bool keep = !fromKept;
        const std::string name = plan.name;
        FolderVideo added = site.start(std::move(plan));
        // Kept for a later run unless there is nothing left to do (joined before); written
        // after the record, so a kill in between leaves a record that fetches them again.
        if (keep && added.problem.empty() && !added.earlier.joined)
            added.problem = WriteKept(added.video->Plan().record.parent_path(), name, *fresh);
        return added;
    } catch (const hls::PlaylistError& e) {
        refused.problem = e.what();
    } catch (const std::out_of_range& e) {
        refused.problem = std::string("the playlist cannot be read: ") + e.what();
    }
    return refused;
}

}  // namespace

FolderVideo AddStream(FolderRun& run, const StreamRequest& request, const StreamOrigin& origin) {
    const std::string asked = request.name.empty() ? StreamNameFor(request.address) : request.name;
    StreamSite site;
    site.usable = [&run](const std::string& base,
                         const std::function<VideoPlan(const std::string&)>& planFor) {
        return run.UsablePlan(
            base, [&](const fs::path& folder) { return planFor(folder.filename().string()); });
    };
    site.placeOf = [&run](const std::string& name) {
        return StreamPlace{run.Parent() / name, name, ""};
    };
    site.start = [&run](VideoPlan plan) { return run.Start(std::move(plan)); };
    site.continues = run.ContinuesEarlierWork();
    site.format = run.StreamFormat();
    return AddStreamAt(site, request, origin,
                       VideoFolderFor(run.Parent(), Utf8ToAnsi(asked)).filename().string());
}

FolderVideo AddFlatStream(const fs::path& folder, const std::string& base,
                          const StreamRequest& request, const StreamOrigin& origin,
                          JoinFormat format, bool continueEarlierWork,
                          const std::function<bool(const VideoPlan&)>& takenInRun) {
    StreamSite site;
    site.usable = [&takenInRun](const std::string& first,
                                const std::function<VideoPlan(const std::string&)>& planFor) {
        return PlanUnderUsableName(first, planFor, takenInRun);
    };
    site.placeOf = [&folder](const std::string& name) { return StreamPlace{folder, name, name}; };
    site.start = [&folder, continueEarlierWork](VideoPlan plan) {
        FolderVideo added;
        added.folder = folder;
        std::error_code error;
        fs::create_directories(folder, error);
        if (error || !fs::is_directory(folder, error))
            added.problem = "cannot create the folder " + folder.string() +
                            (error ? ": " + error.message() : std::string());
        added.video = std::make_shared<VideoDownload>(std::move(plan), continueEarlierWork);
        added.earlier = added.video->Prepare();
        return added;
    };
    site.continues = continueEarlierWork;
    site.format = format;
    return AddStreamAt(site, request, origin, base);
}

std::string StreamQualityFor(const std::string& qualityDigit) {
    if (qualityDigit == QualityDigit(Quality::High)) return "hd";
    if (qualityDigit == QualityDigit(Quality::Standard)) return "sd";
    return {};
}

StreamRows KindOfRows(const std::vector<std::string>& addresses) {
    StreamRows rows;
    const auto playlists =
        std::count_if(addresses.begin(), addresses.end(),
                      [](const std::string& a) { return LooksLikePlaylistAddress(a); });
    if (playlists == 0) return rows;
    if (addresses.size() == 1) {
        rows.kind = StreamRows::Kind::Stream;
        return rows;
    }
    rows.kind = StreamRows::Kind::Refused;
    rows.problem =
        "the parsing service's answer names " +
        (playlists == 1 ? std::string("a playlist") : std::to_string(playlists) + " playlists") +
        " among " + std::to_string(addresses.size()) +
        " rows: a stream is downloaded only from an answer whose one row is its "
        "playlist; nothing was downloaded";
    return rows;
}

StreamVariants ReadStreamVariants(const std::string& address, int retries) {
    StreamVariants variants;
    try {
        const Fetched first = FetchPlaylist(address, retries, "playlist");
        hls::Playlist playlist = hls::ParsePlaylist(first.text, first.address);
        if (std::holds_alternative<hls::MediaPlaylist>(playlist)) {
            variants.media = true;
            variants.problem = "the playlist at " + first.address +
                               " is a media playlist: it has no variants to choose from";
        } else {
            variants.master = std::get<hls::MasterPlaylist>(std::move(playlist));
        }
    } catch (const hls::PlaylistError& e) {
        variants.problem = e.what();
    }
    return variants;
}

}  // namespace flvgrab
