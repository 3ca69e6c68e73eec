/*
 * Paints a blue hexagon with an amber arrowhead over it on a transparent pixmap and returns that
 * as an icon.
 */
#include "window/appicon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QtMath>

QIcon HexvaneIcon()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);

    // A hexagon for the chip, a vane for the flow of lines into it.
    QPainterPath hexagon;
    for (int i = 0; i < 6; ++i) {
        // Starting at -30 degrees puts a corner at top and bottom: i = 2 gives 90 degrees, the
        // point (16, 31).
        const double a = qDegreesToRadians(60.0 * i - 30.0);
        const QPointF corner(16 + 15 * std::cos(a), 16 + 15 * std::sin(a));
        i == 0 ? hexagon.moveTo(corner) : hexagon.lineTo(corner);
    }
    hexagon.closeSubpath();
    p.fillPath(hexagon, QColor(0x1d, 0x4e, 0x89));

    QPainterPath vane;
    vane.moveTo(9, 10);
    vane.lineTo(23, 16);
    vane.lineTo(9, 22);
    vane.lineTo(13, 16);
    vane.closeSubpath();
    p.fillPath(vane, QColor(0xf2, 0xb1, 0x34));
    // Painting has to end before the pixmap is copied into the icon.
    p.end();
    return QIcon(pixmap);
}
