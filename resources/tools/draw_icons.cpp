// Draws the pictures of the resource bundle (resources/bundle/img) as crisp PNGs at
// twice their shown size. A developer tool, not part of the build:
//   g++ -std=c++20 -fPIC draw_icons.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/draw_icons
//   QT_QPA_PLATFORM=offscreen /tmp/draw_icons resources/bundle/img
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <functional>

namespace {

// Paints a fixed set of icons and saves each as a PNG in one output folder. main() sets the folder
// and then calls draw() once per picture, either directly with a small painting function or
// through sideIcon() and guidePic(), which put a shared line glyph into a menu icon or a large
// round picture. The glyph functions work in a square of side s with fractions of s as
// coordinates, y pointing down, and use whatever pen and brush the caller has set. One glyph can
// thus serve several sizes and colours.
const QColor kAccent("#1681F0");
const QColor kAccentDeep("#0B5FC4");
const QColor kSideIcon("#C3CDDD");
const QColor kGrey("#9AA6B8");
const QColor kRed("#F0483E");

// The output folder; main() must set it before the first draw().
QString g_out;

void draw(const QString& name, int w, int h, const std::function<void(QPainter&, QRectF)>& paint)
{
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so it is cleared before painting; what is not
    // painted stays transparent.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    paint(p, QRectF(0, 0, w, h));
    // Painting has to be finished before the image is saved.
    p.end();
    img.save(QDir(g_out).filePath(name));
}

// Round caps matter beyond looks: drawPoint() with this pen leaves a round dot as wide as the pen,
// which the game pad's buttons and the exclamation marks rely on.
QPen pen(const QColor& c, qreal w)
{
    QPen p(c, w);
    p.setCapStyle(Qt::RoundCap);
    p.setJoinStyle(Qt::RoundJoin);
    return p;
}

// The brand mark: a rounded square in the accent gradient with a stylised "N" route.
void brand(QPainter& p, QRectF r)
{
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, QColor("#3A9BFF"));
    g.setColorAt(1, kAccentDeep);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(r.adjusted(2, 2, -2, -2), r.width() * 0.24, r.width() * 0.24);
    // From here on positions are fractions of the width measured from 0, so the rectangle must be
    // square and start at the origin, as the one from draw() does. At 64 pixels the stroke is 6.4
    // wide.
    const qreal s = r.width();
    QPainterPath n;
    n.moveTo(s * 0.30, s * 0.72);
    n.lineTo(s * 0.30, s * 0.28);
    n.lineTo(s * 0.70, s * 0.72);
    n.lineTo(s * 0.70, s * 0.28);
    p.setBrush(Qt::NoBrush);
    p.setPen(pen(Qt::white, s * 0.10));
    p.drawPath(n);
    p.setBrush(QColor("#7FE0FF"));
    p.setPen(Qt::NoPen);
    // Drawn last, so that the dot covers the upper right end of the "N".
    p.drawEllipse(QPointF(s * 0.70, s * 0.28), s * 0.07, s * 0.07);
}

// The roof is an open line; the house body starts at 0.44, a little above the eaves at 0.48, so
// the two overlap.
void glyphHome(QPainter& p, qreal s)
{
    QPainterPath a;
    a.moveTo(s * 0.15, s * 0.48);
    a.lineTo(s * 0.5, s * 0.18);
    a.lineTo(s * 0.85, s * 0.48);
    p.drawPath(a);
    p.drawRoundedRect(QRectF(s * 0.26, s * 0.44, s * 0.48, s * 0.38), s * 0.05, s * 0.05);
}

void glyphApps(QPainter& p, qreal s)
{
    // A game pad.
    QRectF body(s * 0.12, s * 0.30, s * 0.76, s * 0.42);
    p.drawRoundedRect(body, s * 0.2, s * 0.2);
    p.drawLine(QPointF(s * 0.28, s * 0.51), QPointF(s * 0.42, s * 0.51));
    p.drawLine(QPointF(s * 0.35, s * 0.44), QPointF(s * 0.35, s * 0.58));
    // Two dots placed diagonally stand for the buttons, opposite the cross on the left.
    p.drawPoint(QPointF(s * 0.64, s * 0.46));
    p.drawPoint(QPointF(s * 0.72, s * 0.56));
}

void glyphGlobe(QPainter& p, qreal s)
{
    p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.34, s * 0.34);
    // The narrow ellipse shares the circle's height and centre and so looks like a meridian; the
    // line below is the equator.
    p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.14, s * 0.34);
    p.drawLine(QPointF(s * 0.17, s * 0.5), QPointF(s * 0.83, s * 0.5));
}

void glyphCard(QPainter& p, qreal s)
{
    p.drawRoundedRect(QRectF(s * 0.14, s * 0.26, s * 0.72, s * 0.48), s * 0.07, s * 0.07);
    // The line across the full width is the card's stripe, the short one under it a piece of text.
    p.drawLine(QPointF(s * 0.14, s * 0.40), QPointF(s * 0.86, s * 0.40));
    p.drawLine(QPointF(s * 0.26, s * 0.60), QPointF(s * 0.42, s * 0.60));
}

void glyphGear(QPainter& p, qreal s)
{
    const QPointF c(s * 0.5, s * 0.5);
    for (int i = 0; i < 8; ++i) {
        // Eight teeth stand 45 degrees apart. Each runs from 0.26 to 0.36 of s, just outside the
        // ring of radius 0.24; at s = 40 that is 10.4 to 14.4 around a ring of 9.6.
        const double a = i * M_PI / 4;
        p.drawLine(c + QPointF(std::cos(a) * s * 0.26, std::sin(a) * s * 0.26),
                   c + QPointF(std::cos(a) * s * 0.36, std::sin(a) * s * 0.36));
    }
    p.drawEllipse(c, s * 0.24, s * 0.24);
    p.drawEllipse(c, s * 0.09, s * 0.09);
}

void glyphBell(QPainter& p, qreal s)
{
    QPainterPath b;
    // The outline starts at the lower left, runs along the rim, climbs the right side and comes
    // down the left one to the same point, so it needs no closing call. The separate short line
    // below is the clapper.
    b.moveTo(s * 0.22, s * 0.70);
    b.lineTo(s * 0.78, s * 0.70);
    b.cubicTo(s * 0.70, s * 0.62, s * 0.70, s * 0.55, s * 0.70, s * 0.45);
    b.cubicTo(s * 0.70, s * 0.20, s * 0.30, s * 0.20, s * 0.30, s * 0.45);
    b.cubicTo(s * 0.30, s * 0.55, s * 0.30, s * 0.62, s * 0.22, s * 0.70);
    p.drawPath(b);
    p.drawLine(QPointF(s * 0.44, s * 0.80), QPointF(s * 0.56, s * 0.80));
}

void glyphUser(QPainter& p, qreal s)
{
    p.drawEllipse(QPointF(s * 0.5, s * 0.38), s * 0.15, s * 0.15);
    QPainterPath b;
    b.moveTo(s * 0.2, s * 0.82);
    // Both control points lie above the ends, which bends the line into shoulders open at the
    // bottom.
    b.cubicTo(s * 0.22, s * 0.58, s * 0.78, s * 0.58, s * 0.8, s * 0.82);
    p.drawPath(b);
}

void glyphRocket(QPainter& p, qreal s)
{
    QPainterPath r;
    // The hull starts and ends at the nose; the two curves mirror each other around x = 0.5. The
    // circle is the window and the two short lines are the flames.
    r.moveTo(s * 0.5, s * 0.14);
    r.cubicTo(s * 0.66, s * 0.28, s * 0.66, s * 0.56, s * 0.60, s * 0.70);
    r.lineTo(s * 0.40, s * 0.70);
    r.cubicTo(s * 0.34, s * 0.56, s * 0.34, s * 0.28, s * 0.5, s * 0.14);
    p.drawPath(r);
    p.drawEllipse(QPointF(s * 0.5, s * 0.40), s * 0.05, s * 0.05);
    p.drawLine(QPointF(s * 0.44, s * 0.80), QPointF(s * 0.44, s * 0.86));
    p.drawLine(QPointF(s * 0.56, s * 0.80), QPointF(s * 0.56, s * 0.86));
}

void glyphChat(QPainter& p, qreal s)
{
    QPainterPath c;
    c.addRoundedRect(QRectF(s * 0.16, s * 0.22, s * 0.68, s * 0.46), s * 0.12, s * 0.12);
    p.drawPath(c);
    // The two strokes meet at (0.26, 0.82) and form the bubble's tail; the bubble's bottom edge
    // still runs across its top.
    p.drawLine(QPointF(s * 0.32, s * 0.68), QPointF(s * 0.26, s * 0.82));
    p.drawLine(QPointF(s * 0.26, s * 0.82), QPointF(s * 0.46, s * 0.68));
}

// The glyph's side equals the picture's 40 pixels, so the margins come from the glyph's own
// fractions. A side other than the picture's would shift it off centre.
void sideIcon(const QString& name, void (*glyph)(QPainter&, qreal), const QColor& color)
{
    draw(name, 40, 40, [&](QPainter& p, QRectF) {
        p.setPen(pen(color, 3.2));
        p.setBrush(Qt::NoBrush);
        glyph(p, 40);
    });
}

void guidePic(const QString& name, void (*glyph)(QPainter&, qreal))
{
    draw(name, 240, 240, [&](QPainter& p, QRectF r) {
        QLinearGradient g(r.topLeft(), r.bottomRight());
        g.setColorAt(0, QColor("#E7F2FF"));
        g.setColorAt(1, QColor("#CFE5FF"));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawEllipse(r.adjusted(8, 8, -8, -8));
        // Centres the glyph: 50 + 140 + 50 makes the full 240. Changing one of these numbers means
        // changing the others.
        p.translate(50, 50);
        p.setPen(pen(kAccent, 9));
        // Without this the glyph's shapes would also be filled with the disc's gradient.
        p.setBrush(Qt::NoBrush);
        glyph(p, 140);
    });
}

}  // namespace

int main(int argc, char** argv)
{
    // Must exist before text is drawn, since Qt's fonts need the application object; help.png
    // draws a "?".
    QGuiApplication app(argc, argv);
    g_out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    // Makes missing parent folders too; saving an image does not create its folder.
    QDir().mkpath(g_out);

    draw("logo.png", 64, 64, brand);
    draw("app.png", 128, 128, brand);
    draw("tray.png", 64, 64, brand);

    draw("menu.png", 32, 32, [](QPainter& p, QRectF) {
        p.setPen(pen(Qt::white, 2.6));
        // The bars lie at 10, 16 and 22, evenly around the middle of the 32-pixel picture.
        for (int y : {10, 16, 22}) p.drawLine(QPointF(8, y), QPointF(24, y));
    });
    draw("min.png", 32, 32, [](QPainter& p, QRectF) {
        p.setPen(pen(Qt::white, 2.6));
        p.drawLine(QPointF(9, 17), QPointF(23, 17));
    });
    draw("close.png", 32, 32, [](QPainter& p, QRectF) {
        p.setPen(pen(Qt::white, 2.6));
        p.drawLine(QPointF(10, 10), QPointF(22, 22));
        p.drawLine(QPointF(22, 10), QPointF(10, 22));
    });
    draw("close_dark.png", 32, 32, [](QPainter& p, QRectF) {
        p.setPen(pen(kGrey, 2.6));
        p.drawLine(QPointF(10, 10), QPointF(22, 22));
        p.drawLine(QPointF(22, 10), QPointF(10, 22));
    });
    draw("check_on.png", 36, 36, [](QPainter& p, QRectF r) {
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        p.drawRoundedRect(r.adjusted(2, 2, -2, -2), 7, 7);
        p.setPen(pen(Qt::white, 3.6));
        QPainterPath t;
        t.moveTo(10, 18.5);
        t.lineTo(15.5, 24);
        t.lineTo(26, 12.5);
        p.setBrush(Qt::NoBrush);
        p.drawPath(t);
    });
    draw("check_off.png", 36, 36, [](QPainter& p, QRectF r) {
        p.setPen(QPen(QColor("#C3CBD7"), 2.4));
        p.setBrush(Qt::white);
        // The inset leaves room for half the outline: 3 minus 1.2 keeps the stroke 1.8 pixels from
        // the edge, so it is not cut off.
        p.drawRoundedRect(r.adjusted(3, 3, -3, -3), 7, 7);
    });
    draw("radio_on.png", 36, 36, [](QPainter& p, QRectF r) {
        p.setPen(QPen(kAccent, 2.6));
        p.setBrush(Qt::white);
        p.drawEllipse(r.adjusted(3, 3, -3, -3));
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        // The ring and its inset match those of radio_off.png, so switching states adds the dot
        // without moving the ring.
        p.drawEllipse(r.center(), 7.5, 7.5);
    });
    draw("radio_off.png", 36, 36, [](QPainter& p, QRectF r) {
        p.setPen(QPen(QColor("#C3CBD7"), 2.4));
        p.setBrush(Qt::white);
        p.drawEllipse(r.adjusted(3, 3, -3, -3));
    });
    draw("delete.png", 40, 40, [](QPainter& p, QRectF r) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor("#FDE3E1"));
        p.drawEllipse(r.adjusted(2, 2, -2, -2));
        p.setPen(pen(kRed, 3.2));
        p.drawLine(QPointF(14, 14), QPointF(26, 26));
        p.drawLine(QPointF(26, 14), QPointF(14, 26));
    });
    draw("dot.png", 16, 16, [](QPainter& p, QRectF r) {
        p.setPen(Qt::NoPen);
        p.setBrush(kRed);
        p.drawEllipse(r.adjusted(1, 1, -1, -1));
    });
    draw("help.png", 32, 32, [](QPainter& p, QRectF r) {
        p.setPen(QPen(kGrey, 2.2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(r.adjusted(3, 3, -3, -3));
        // If this font is not installed Qt substitutes another, so the shape of the "?" can differ
        // between machines.
        QFont f(QStringLiteral("Noto Sans CJK SC"));
        f.setPixelSize(18);
        f.setBold(true);
        p.setFont(f);
        p.setPen(kGrey);
        // Taking one pixel off the bottom lifts the centred sign by half a pixel.
        p.drawText(r.adjusted(0, 0, 0, -1), Qt::AlignCenter, QStringLiteral("?"));
    });
    draw("refresh.png", 32, 32, [](QPainter& p, QRectF) {
        p.setPen(pen(kAccent, 2.6));
        // Angles are in sixteenths of a degree and run counter-clockwise from three o'clock. The
        // arc goes from 60 to 350 degrees, leaving a gap of 70 at the upper right, where the
        // arrowhead sits on the 60-degree end.
        p.drawArc(QRectF(7, 7, 18, 18), 60 * 16, 290 * 16);
        QPainterPath a;
        a.moveTo(22, 5);
        a.lineTo(23, 11);
        a.lineTo(17, 11.5);
        p.drawPath(a);
    });
    draw("error.png", 36, 36, [](QPainter& p, QRectF r) {
        p.setPen(Qt::NoPen);
        p.setBrush(kRed);
        p.drawEllipse(r.adjusted(2, 2, -2, -2));
        p.setPen(pen(Qt::white, 3.6));
        p.drawLine(QPointF(18, 10), QPointF(18, 20));
        p.drawPoint(QPointF(18, 26));
    });
    draw("info.png", 72, 72, [](QPainter& p, QRectF r) {
        QLinearGradient g(r.topLeft(), r.bottomRight());
        g.setColorAt(0, QColor("#3A9BFF"));
        g.setColorAt(1, kAccentDeep);
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawEllipse(r.adjusted(3, 3, -3, -3));
        p.setPen(pen(Qt::white, 6.5));
        p.drawLine(QPointF(36, 19), QPointF(36, 41));
        // The dot lies below the stroke, so the sign is an exclamation mark despite the picture's
        // name.
        p.drawPoint(QPointF(36, 53));
    });
    draw("avatar.png", 72, 72, [](QPainter& p, QRectF r) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor("#2E3A4F"));
        p.drawEllipse(r.adjusted(1, 1, -1, -1));
        p.setPen(pen(kSideIcon, 4.5));
        p.setBrush(Qt::NoBrush);
        // Drawn at the full 72 pixels: the shoulder ends at about (14, 59) still fall inside the
        // disc.
        glyphUser(p, 72);
    });
    draw("empty.png", 96, 96, [](QPainter& p, QRectF r) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor("#EEF3FA"));
        p.drawEllipse(r.adjusted(2, 2, -2, -2));
        p.setPen(pen(QColor("#A9B9D0"), 5));
        p.setBrush(Qt::NoBrush);
        // Centres the game pad on the disc: 14 + 68 + 14 is 96.
        p.translate(14, 14);
        glyphApps(p, 68);
    });
    draw("code_placeholder.png", 180, 76, [](QPainter& p, QRectF r) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor("#EEF3FA"));
        p.drawRoundedRect(r, 10, 10);
    });

    // Some glyphs serve twice: page_area.png and link_web.png get the same glyph and colour and so
    // look alike.
    sideIcon("page_home.png", glyphHome, kSideIcon);
    sideIcon("page_apps.png", glyphApps, kSideIcon);
    sideIcon("page_area.png", glyphGlobe, kSideIcon);
    sideIcon("page_pay.png", glyphCard, kSideIcon);
    sideIcon("page_option.png", glyphGear, kSideIcon);
    sideIcon("page_msg.png", glyphBell, kSideIcon);
    sideIcon("link_web.png", glyphGlobe, kSideIcon);
    sideIcon("link_help.png", glyphChat, kSideIcon);
    sideIcon("link_kefu.png", glyphUser, kSideIcon);

    guidePic("guide1.png", glyphRocket);
    guidePic("guide2.png", glyphUser);
    guidePic("guide3.png", glyphApps);
    guidePic("guide4.png", glyphGlobe);
    guidePic("guide5.png", glyphHome);
    guidePic("guide6.png", glyphChat);

    // Slider pictures of the lists' scroll bars.
    draw("vendrix_Sired.png", 10, 60, [](QPainter& p, QRectF r) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor("#C3CBD7"));
        // A radius of half the 10-pixel width makes the ends full half circles.
        p.drawRoundedRect(r, 5, 5);
    });
    draw("vendrix_Sired1.png", 10, 60, [](QPainter& p, QRectF r) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor("#EEF1F6"));
        p.drawRoundedRect(r, 5, 5);
    });
    return 0;
}
