// Writes JPEGs (PNGs for names ending in ".png") with detail in them; by
// default one 6000 x 4000 (24 megapixel) picture, the size of a modern
// camera's photo.
//   bench_makephoto [WIDTHxHEIGHT] FILE...
// Each file's noise is seeded by its name: no two files are the same
// picture, and a name always gets the same one.
#include <QHash>
#include <QImage>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QString>

namespace {

constexpr int kDefaultWidth = 6000;
constexpr int kDefaultHeight = 4000;
constexpr int kQuality = 92;

QImage photo(int width, int height, quint32 seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgb((x * 255) / width, (y * 255) / height, int(random.bounded(64)) + ((x ^ y) & 0x7F));
    }
    return image;
}
} // namespace

int main(int argc, char *argv[])
{
    int first = 1;
    int width = kDefaultWidth;
    int height = kDefaultHeight;
    const QRegularExpressionMatch size =
        QRegularExpression(QStringLiteral("^(\\d+)x(\\d+)$")).match(QString::fromLocal8Bit(argc > 1 ? argv[1] : ""));
    if (size.hasMatch()) {
        width = size.captured(1).toInt();
        height = size.captured(2).toInt();
        ++first;
    }
    if (first >= argc || width < 1 || height < 1)
        return 2;
    for (int i = first; i < argc; ++i) {
        const QString file = QString::fromLocal8Bit(argv[i]);
        const char *format = file.endsWith(QLatin1String(".png"), Qt::CaseInsensitive) ? "PNG" : "JPEG";
        if (!photo(width, height, qHash(file)).save(file, format, kQuality))
            return 1;
    }
    return 0;
}
