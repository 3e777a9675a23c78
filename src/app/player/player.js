// The play window's page: plays the video that the program serves under this page's own
// scheme. "playlist.json" beside the page names the segments ("seg/0", "seg/1" ...) and their
// lengths; FLV segments play one after the other through mpegts.js (Media Source Extensions),
// an MP4 file plays natively. The program learns how playback goes from console lines that start
// with "flvgrab:".
'use strict';

(function () {
    function report(what, detail) {
        console.info('flvgrab:' + what + (detail === undefined ? '' : ' ' + JSON.stringify(detail)));
    }

    // Streams one response into mpegts.js as it arrives. The browser engine's fetch() refuses
    // custom schemes, and an ArrayBuffer request hands over nothing before its end; a text
    // response in "x-user-defined" carries one byte in each character and grows as it arrives.
    class XhrStreamLoader extends mpegts.BaseLoader {
        constructor(seekHandler, config) {
            super('xhr-stream-loader');
            this.TAG = 'XhrStreamLoader';
            this._seekHandler = seekHandler;
            this._config = config;
            this._needStash = true;
            this._xhr = null;
        }

        destroy() {
            if (this.isWorking()) this.abort();
            this._drop();
            super.destroy();
        }

        open(dataSource, range) {
            this._range = range;
            this._taken = 0;      // characters of responseText already handed over
            this._received = 0;   // bytes handed over
            this._length = null;  // body length, when the answer tells it
            this._aborted = false;
            const seek = this._seekHandler.getConfig(dataSource.url, range);
            const xhr = this._xhr = new XMLHttpRequest();
            xhr.open('GET', seek.url, true);
            xhr.overrideMimeType('text/plain; charset=x-user-defined');
            const headers = seek.headers || {};
            for (const name of Object.keys(headers)) xhr.setRequestHeader(name, headers[name]);
            xhr.onreadystatechange = () => {
                if (xhr.readyState !== 2) return;
                if (xhr.status < 200 || xhr.status > 299) {
                    this._fail(mpegts.LoaderErrors.HTTP_STATUS_CODE_INVALID,
                               {code: xhr.status, msg: xhr.statusText});
                } else {
                    this._status = mpegts.LoaderStatus.kBuffering;
                }
            };
            xhr.onprogress = (e) => {
                if (this._length === null && e.lengthComputable && e.total > 0) {
                    this._length = e.total;
                    if (this._onContentLengthKnown) this._onContentLengthKnown(e.total);
                }
                this._pass();
            };
            xhr.onload = () => {
                if (this._aborted || this._status === mpegts.LoaderStatus.kError) return;
                this._pass();
                this._status = mpegts.LoaderStatus.kComplete;
                if (this._onComplete) {
                    this._onComplete(this._range.from, this._range.from + this._received - 1);
                }
            };
            xhr.onerror = () => {
                if (this._aborted) return;
                const early = this._length !== null && this._received < this._length;
                this._fail(early ? mpegts.LoaderErrors.EARLY_EOF : mpegts.LoaderErrors.EXCEPTION,
                           {code: -1, msg: early ? 'connection lost' : 'request failed'});
            };
            this._status = mpegts.LoaderStatus.kConnecting;
            xhr.send();
        }

        abort() {
            this._aborted = true;
            if (this._xhr) this._xhr.abort();
            this._status = mpegts.LoaderStatus.kComplete;
        }

        _pass() {
            if (this._status === mpegts.LoaderStatus.kError) return;
            const text = this._xhr.responseText;
            const count = text.length - this._taken;
            if (count <= 0) return;
            const bytes = new Uint8Array(count);
            for (let i = 0; i < count; i++) bytes[i] = text.charCodeAt(this._taken + i) & 0xff;
            const byteStart = this._range.from + this._received;
            this._taken = text.length;
            this._received += count;
            if (this._onDataArrival) this._onDataArrival(bytes.buffer, byteStart, this._received);
        }

        _fail(type, info) {
            this._status = mpegts.LoaderStatus.kError;
            if (this._onError) this._onError(type, info);
        }

        _drop() {
            if (!this._xhr) return;
            this._xhr.onreadystatechange = this._xhr.onprogress = null;
            this._xhr.onload = this._xhr.onerror = null;
            this._xhr = null;
        }
    }

    let video = null;
    let player = null;

    function showNotice(text) {
        const notice = document.getElementById('notice');
        notice.textContent = text;
        notice.hidden = false;
    }

    function watchFirstFrame() {
        let told = false;
        const tell = () => {
            if (told) return;
            told = true;
            report('first-frame', {time: video.currentTime});
        };
        if (typeof video.requestVideoFrameCallback === 'function') {
            video.requestVideoFrameCallback(tell);
        } else {
            video.addEventListener('playing', tell, {once: true});
        }
    }

    function isBuffered(time) {
        const ranges = video.buffered;
        for (let i = 0; i < ranges.length; i++) {
            if (time >= ranges.start(i) && time < ranges.end(i)) return true;
        }
        return false;
    }

    // mpegts.js seeks to a place it has not loaded only in files whose metadata index their
    // keyframes; in others it drops what it has and never loads again. There the segments go
    // on arriving in order, and the element plays from the place it was sent to once they
    // reach it, so the seek is kept from mpegts.js. Registered before mpegts.js's own handler.
    function holdUnloadedSeeks() {
        video.addEventListener('seeking', (e) => {
            const info = player && player.mediaInfo;
            if (info && info.hasKeyframesIndex) return;
            if (isBuffered(video.currentTime)) return;
            e.stopImmediatePropagation();
        });
    }

    function playFlv(playlist) {
        const source = {type: 'flv', segments: playlist.segments};
        if (playlist.duration > 0) source.duration = playlist.duration;
        player = mpegts.createPlayer(source, {
            enableWorker: false,
            customLoader: XhrStreamLoader,
            seekType: 'range',
            // Every segment is loaded in turn and stays buffered, so any place the video has
            // reached can be played again without a new request.
            lazyLoad: false,
            autoCleanupSourceBuffer: false,
        });
        holdUnloadedSeeks();
        player.on(mpegts.Events.ERROR, (type, detail, info) => {
            report('error', {type: type, detail: detail, info: info});
            showNotice('视频无法播放');
        });
        player.attachMediaElement(video);
        player.load();
    }

    function start(playlist) {
        video = document.getElementById('video');
        watchFirstFrame();
        video.addEventListener('ended', () => report('ended', {time: video.currentTime}));
        if (playlist.kind === 'mp4') {
            video.src = playlist.segments[0].url;
        } else {
            playFlv(playlist);
        }
        const playing = video.play();
        if (playing) playing.catch((e) => report('play-refused', {message: String(e)}));
    }

    function toggleFullScreen() {
        if (document.fullscreenElement) {
            document.exitFullscreen();
        } else {
            video.requestFullscreen();
        }
    }

    // Keys of the usual video players: space or k play and pause, f full screen, arrows seek
    // and change the volume.
    function onKey(e) {
        if (!video) return;
        switch (e.key) {
            case ' ':
            case 'k':
                if (video.paused) video.play(); else video.pause();
                break;
            case 'f':
                toggleFullScreen();
                break;
            case 'ArrowLeft':
                video.currentTime = Math.max(0, video.currentTime - 5);
                break;
            case 'ArrowRight':
                video.currentTime = Math.min(video.duration || 0, video.currentTime + 5);
                break;
            case 'ArrowUp':
                video.volume = Math.min(1, video.volume + 0.1);
                break;
            case 'ArrowDown':
                video.volume = Math.max(0, video.volume - 0.1);
                break;
            default:
                return;
        }
        e.preventDefault();
    }

    window.addEventListener('DOMContentLoaded', () => {
        document.addEventListener('keydown', onKey);
        const request = new XMLHttpRequest();
        request.open('GET', 'playlist.json', true);
        request.responseType = 'json';
        request.onload = () => {
            if (request.status === 200 && request.response && request.response.segments) {
                start(request.response);
            } else {
                report('error', {detail: 'no playlist'});
            }
        };
        request.onerror = () => report('error', {detail: 'no playlist'});
        request.send();
    });

    window.flvgrabPlayer = {
        get video() { return video; },
        get player() { return player; },
    };
})();
