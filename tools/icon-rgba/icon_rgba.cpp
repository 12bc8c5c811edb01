// Turns the PNG images of an .ico file into RGBA arrays compiled into the
// program, so the running program needs no image decoder for its own icon.
//   icon_rgba <icon.ico> <out.cpp>
#include <QByteArray>
#include <QFile>
#include <QImage>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

std::uint32_t read_le(const QByteArray& data, int at, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | std::uint8_t(data[at + i]);
    return value;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "icon_rgba: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: icon_rgba <icon.ico> <out.cpp>");
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) return fail(std::string("cannot read ") + argv[1]);
    const QByteArray data = file.readAll();
    if (data.size() < 6 || read_le(data, 0, 2) != 0 || read_le(data, 2, 2) != 1)
        return fail("not an icon file");
    const int count = int(read_le(data, 4, 2));
    std::map<std::uint32_t, QImage> images;
    for (int i = 0; i < count; ++i) {
        const int entry = 6 + 16 * i;
        if (entry + 16 > data.size()) return fail("the icon directory is cut short");
        const std::uint32_t length = read_le(data, entry + 8, 4);
        const std::uint32_t offset = read_le(data, entry + 12, 4);
        if (std::uint64_t(offset) + length > std::uint64_t(data.size()))
            return fail("an icon image lies outside the file");
        QImage image;
        if (!image.loadFromData(data.mid(int(offset), int(length)), "PNG"))
            return fail("icon image " + std::to_string(i + 1) + " is not a PNG image");
        if (image.width() != image.height())
            return fail("icon image " + std::to_string(i + 1) + " is not square");
        images[std::uint32_t(image.width())] =
            image.convertToFormat(QImage::Format_RGBA8888);  // bytes R, G, B, A; rows top to bottom
    }

    std::ostringstream out;
    out << "// Generated from the application icon by icon_rgba; do not edit.\n"
        << "#include \"platform/posix/app_icon.h\"\n\nnamespace tavrel::platform {\nnamespace {\n";
    for (const auto& [size, image] : images) {
        out << "const std::uint8_t kIcon" << size << "[] = {";
        int column = 0;
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = image.constScanLine(y);
            for (int x = 0; x < image.width() * 4; ++x) {
                out << (column++ % 24 == 0 ? "\n" : "") << unsigned(line[x]) << ',';
            }
        }
        out << "\n};\n";
    }
    out << "const IconImage kImages[] = {\n";
    for (const auto& [size, image] : images) out << "    {" << size << ", kIcon" << size << "},\n";
    if (images.empty()) out << "    {0, {}},\n";
    out << "};\n}  // namespace\n\nstd::span<const IconImage> compiled_icon_images() {\n"
        << "    return std::span<const IconImage>(kImages, " << images.size() << ");\n}\n\n"
        << "}  // namespace tavrel::platform\n";

    // Replace the output only when it changed, so nothing rebuilds needlessly.
    const std::string text = out.str();
    {
        std::ifstream old(argv[2], std::ios::binary);
        std::ostringstream previous;
        previous << old.rdbuf();
        if (old && previous.str() == text) return 0;
    }
    std::ofstream result(argv[2], std::ios::binary | std::ios::trunc);
    result << text;
    return result ? 0 : fail(std::string("cannot write ") + argv[2]);
}
