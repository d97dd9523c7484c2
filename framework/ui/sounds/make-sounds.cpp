// Writes the agent's two sounds as short 16-bit mono WAV files, synthesised
// here: "Pop" (a request waits) and "Tink" (a connection was seen).
//   make-sounds OUTDIR
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100;

void put16(std::ofstream& out, std::uint16_t v) {
    const char b[2] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
    out.write(b, 2);
}
void put32(std::ofstream& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

bool writeWav(const std::string& path, const std::vector<double>& samples) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    put32(out, 36 + bytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);         // PCM header size
    put16(out, 1);          // PCM
    put16(out, 1);          // mono
    put32(out, kRate);
    put32(out, kRate * 2);  // bytes per second
    put16(out, 2);          // bytes per frame
    put16(out, 16);         // bits per sample
    out.write("data", 4);
    put32(out, bytes);
    for (double s : samples) {
        const double clipped = std::fmax(-1.0, std::fmin(1.0, s));
        put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clipped * 32767.0))));
    }
    return static_cast<bool>(out);
}

// A soft, low pop: a sine whose pitch falls quickly, with a fast decay.
std::vector<double> pop() {
    const int n = kRate * 90 / 1000;
    std::vector<double> s(n);
    double phase = 0;
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double freq = 180.0 + 520.0 * std::exp(-t * 60.0);
        phase += 2 * std::numbers::pi * freq / kRate;
        const double attack = std::fmin(1.0, t / 0.002);
        s[i] = 0.7 * attack * std::exp(-t * 45.0) * std::sin(phase);
    }
    return s;
}

// A short, bright tink: a bell-like tone with two inharmonic partials.
std::vector<double> tink() {
    const int n = kRate * 160 / 1000;
    std::vector<double> s(n);
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double attack = std::fmin(1.0, t / 0.001);
        const double w = 2 * std::numbers::pi * t;
        s[i] = attack * (0.45 * std::exp(-t * 28.0) * std::sin(w * 2637.0) +
                         0.20 * std::exp(-t * 40.0) * std::sin(w * 2637.0 * 2.76) +
                         0.10 * std::exp(-t * 60.0) * std::sin(w * 2637.0 * 5.40));
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-sounds OUTDIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    if (!writeWav(dir + "/Pop.wav", pop()) || !writeWav(dir + "/Tink.wav", tink())) {
        std::fprintf(stderr, "make-sounds: cannot write to %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
