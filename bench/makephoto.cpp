// Writes a 6000 x 4000 (24 megapixel) JPEG with detail in it, the size of
// a modern camera's photo.
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    QImage image(6000, 4000, QImage::Format_RGB32);
    QRandomGenerator random(24);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgb((x * 255) / 6000, (y * 255) / 4000, int(random.bounded(64)) + ((x ^ y) & 0x7F));
    }
    return image.save(QString::fromLocal8Bit(argv[1]), "JPEG", 92) ? 0 : 1;
}
