/* Holds extra RandR modes (and an EDID) on the first output of an X server for the
 * Windows integration tests under Wine.
 *
 * Xvfb forgets user modes when the client that created them disconnects, so this
 * program adds them, prints "ready" and then stays connected until it is ended.
 *
 * usage: xrandr_helper [--edid FILE] WxH@R...
 *   WxH@R  a mode to add, e.g. 1920x1080@144 (integer refresh rate in Hz)
 *   --edid write the 128-byte EDID made by this program into FILE and set it as
 *          the output's EDID property
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int ignore_errors(Display* display, XErrorEvent* event) {
    (void)display;
    fprintf(stderr, "xrandr_helper: X error %d (request %d.%d) ignored\n", event->error_code, event->request_code,
            event->minor_code);
    return 0;
}

/* Reduced-blanking style timings whose pixel clock gives exactly `rate` Hz. */
static XRRModeInfo make_mode(unsigned width, unsigned height, unsigned rate, char* name) {
    XRRModeInfo mode;
    memset(&mode, 0, sizeof mode);
    mode.width = width;
    mode.height = height;
    mode.hSyncStart = width + 48;
    mode.hSyncEnd = width + 80;
    mode.hTotal = width + 160;
    mode.vSyncStart = height + 3;
    mode.vSyncEnd = height + 8;
    mode.vTotal = height + 40;
    mode.dotClock = (unsigned long)mode.hTotal * mode.vTotal * rate;
    snprintf(name, 64, "%ux%u_%u", width, height, rate);
    mode.name = name;
    mode.nameLength = (unsigned)strlen(name);
    mode.modeFlags = RR_HSyncPositive | RR_VSyncNegative;
    return mode;
}

/* A small EDID 1.4 base block: maker "MLT", product 0x1234, one detailed
 * timing (1920x1080 at 60 Hz), range limits and the name "ML Test". */
static void make_edid(unsigned char edid[128]) {
    static const unsigned char header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    memset(edid, 0, 128);
    memcpy(edid, header, 8);
    /* "MLT": letters as 5-bit values, big-endian. */
    unsigned id = ((unsigned)('M' - '@') << 10) | ((unsigned)('L' - '@') << 5) | (unsigned)('T' - '@');
    edid[8] = (unsigned char)(id >> 8);
    edid[9] = (unsigned char)(id & 0xFF);
    edid[10] = 0x34;
    edid[11] = 0x12;
    edid[12] = 1;  /* serial */
    edid[16] = 1;  /* week */
    edid[17] = 34; /* 2024 */
    edid[18] = 1;
    edid[19] = 4;
    edid[20] = 0xA5; /* digital, 8 bits, DisplayPort */
    edid[21] = 60;   /* cm */
    edid[22] = 34;
    edid[23] = 120;  /* gamma 2.2 */
    edid[24] = 0x06; /* RGB 4:4:4, preferred timing is native */
    /* chromaticity: sRGB-like values */
    static const unsigned char chroma[10] = {0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54};
    memcpy(edid + 25, chroma, 10);
    /* no established timings, no standard timings */
    for (int i = 38; i < 54; i += 2) {
        edid[i] = 0x01;
        edid[i + 1] = 0x01;
    }
    /* detailed timing: 1920x1080 at 60 Hz, 148.5 MHz */
    unsigned char* d = edid + 54;
    unsigned clock = 14850; /* 10 kHz units */
    unsigned hact = 1920, hbl = 280, vact = 1080, vbl = 45, hfp = 88, hsw = 44, vfp = 4, vsw = 5;
    d[0] = (unsigned char)(clock & 0xFF);
    d[1] = (unsigned char)(clock >> 8);
    d[2] = (unsigned char)(hact & 0xFF);
    d[3] = (unsigned char)(hbl & 0xFF);
    d[4] = (unsigned char)(((hact >> 8) << 4) | (hbl >> 8));
    d[5] = (unsigned char)(vact & 0xFF);
    d[6] = (unsigned char)(vbl & 0xFF);
    d[7] = (unsigned char)(((vact >> 8) << 4) | (vbl >> 8));
    d[8] = (unsigned char)(hfp & 0xFF);
    d[9] = (unsigned char)(hsw & 0xFF);
    d[10] = (unsigned char)(((vfp & 0xF) << 4) | (vsw & 0xF));
    d[11] = (unsigned char)(((hfp >> 8) << 6) | ((hsw >> 8) << 4) | ((vfp >> 4) << 2) | (vsw >> 4));
    d[12] = 0x58; /* 600 mm */
    d[13] = 0x54; /* 340 mm */
    d[14] = 0x21;
    d[17] = 0x1E;
    /* range limits: 24-165 Hz vertical, 30-200 kHz horizontal, 600 MHz */
    unsigned char* r = edid + 72;
    r[3] = 0xFD;
    r[5] = 24;
    r[6] = 165;
    r[7] = 30;
    r[8] = 200;
    r[9] = 60;
    r[10] = 0x01;
    for (int i = 11; i < 18; ++i) r[i] = i == 11 ? 0x0A : 0x20;
    /* monitor name */
    unsigned char* n = edid + 90;
    n[3] = 0xFC;
    const char* name = "ML Test";
    size_t len = strlen(name);
    for (size_t i = 0; i < 13; ++i) n[5 + i] = i < len ? (unsigned char)name[i] : (i == len ? 0x0A : 0x20);
    /* dummy descriptor */
    edid[108 + 3] = 0x10;
    unsigned sum = 0;
    for (int i = 0; i < 127; ++i) sum += edid[i];
    edid[127] = (unsigned char)((256 - (sum & 0xFF)) & 0xFF);
}

static void on_term(int sig) {
    (void)sig;
    _exit(0);
}

int main(int argc, char** argv) {
    const char* edid_file = NULL;
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "xrandr_helper: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    Window root = DefaultRootWindow(display);
    XRRScreenResources* res = XRRGetScreenResources(display, root);
    if (!res || res->noutput < 1) {
        fprintf(stderr, "xrandr_helper: no RandR output\n");
        return 1;
    }
    RROutput output = res->outputs[0];
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--edid") == 0 && i + 1 < argc) {
            edid_file = argv[++i];
            continue;
        }
        unsigned w = 0, h = 0, r = 0;
        if (sscanf(argv[i], "%ux%u@%u", &w, &h, &r) != 3 || !w || !h || !r) {
            fprintf(stderr, "xrandr_helper: bad mode %s\n", argv[i]);
            return 2;
        }
        char name[64];
        XRRModeInfo info = make_mode(w, h, r, name);
        RRMode mode = XRRCreateMode(display, root, &info);
        XRRAddOutputMode(display, output, mode);
        XSync(display, False);
    }
    if (edid_file) {
        unsigned char edid[128];
        make_edid(edid);
        Atom atom = XInternAtom(display, "EDID", False);
        XRRChangeOutputProperty(display, output, atom, XA_INTEGER, 8, PropModeReplace, edid, 128);
        XSync(display, False);
        FILE* f = fopen(edid_file, "wb");
        if (!f || fwrite(edid, 1, 128, f) != 128) {
            fprintf(stderr, "xrandr_helper: cannot write %s\n", edid_file);
            return 1;
        }
        fclose(f);
    }
    XRRFreeScreenResources(res);
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
}
