// The window at the scale factor that CTest sets in QT_SCALE_FACTOR (1, 1.5
// and 2): it is drawn at the screen's full resolution, no two controls
// overlap, and every caption fits inside its control as the style draws it,
// the two word-wrapped captions included.
#include "window/Frm_Tarquelvimostan.h"

#include <QtGui/QFontMetricsF>
#include <QtGui/QImage>
#include <QtTest/QtTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyleOptionButton>
#include <QtWidgets/QStyleOptionFrame>

namespace
{

// Where a control's style puts its caption, and how it lays it out.
struct CaptionBox {
    QRectF area;
    bool wrapped = false;
    bool lineEditRule = false; // QLineEdit centres its line box its own way
};

CaptionBox captionBox(QWidget *c)
{
    CaptionBox box;
    if (auto *e = qobject_cast<QLineEdit *>(c)) {
        QStyleOptionFrame opt;
        opt.initFrom(e);
        opt.lineWidth = e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, e);
        // QLineEdit keeps two pixels free at either side of its text.
        box.area =
            QRectF(e->style()->subElementRect(QStyle::SE_LineEditContents, &opt, e).marginsRemoved(e->textMargins()))
                .adjusted(2, 0, -2, 0);
        box.lineEditRule = true;
    } else if (auto *k = qobject_cast<QCheckBox *>(c)) {
        QStyleOptionButton opt;
        opt.initFrom(k);
        opt.text = k->text();
        QRect r = k->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, k);
        // The caption has the box's whole height and wraps.
        r.setTop(0);
        r.setBottom(k->height() - 1);
        box.area = r;
        box.wrapped = true;
    } else if (auto *b = qobject_cast<QPushButton *>(c)) {
        QStyleOptionButton opt;
        opt.initFrom(b);
        opt.text = b->text();
        QRect r = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
        box.wrapped = c->objectName() == QLatin1String("Cmd_Actualizar");
        if (box.wrapped)
            r.adjust(2, 0, -2, 0);
        box.area = r;
    } else if (auto *l = qobject_cast<QLabel *>(c)) {
        box.area = l->contentsRect();
    }
    return box;
}

QString captionOf(QWidget *c)
{
    if (auto *b = qobject_cast<QAbstractButton *>(c))
        return b->text();
    if (auto *l = qobject_cast<QLabel *>(c))
        return l->text();
    return {};
}

QString describe(const QRectF &r)
{
    return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Why the caption does not fit its box; empty when it fits.
QString whyNotFits(QWidget *c, const QString &text)
{
    const CaptionBox box = captionBox(c);
    const QFontMetricsF fm(c->font(), c);
    if (box.wrapped) {
        const QRectF laid = fm.boundingRect(box.area, Qt::AlignCenter | Qt::TextWordWrap, text);
        if (!box.area.contains(laid))
            return QStringLiteral("wrapped caption %1 outside %2").arg(describe(laid), describe(box.area));
        return {};
    }
    const qreal advance = fm.horizontalAdvance(text);
    if (advance > box.area.width())
        return QStringLiteral("caption %1 px wide in %2").arg(advance).arg(describe(box.area));
    // The line box is centred in the area; what must stay inside it is the
    // ink of the glyphs.
    qreal top;
    if (box.lineEditRule) {
        const int lineHeight =
            qMax(QFontMetrics(c->font(), c).boundingRect(text).height(), QFontMetrics(c->font(), c).height());
        top = box.area.top() + int((box.area.height() - lineHeight + 1) / 2);
    } else {
        top = box.area.top() + (box.area.height() - fm.height()) / 2;
    }
    const QRectF ink = fm.tightBoundingRect(text).translated(box.area.left(), top + fm.ascent());
    if (ink.top() < box.area.top() || ink.bottom() > box.area.bottom())
        return QStringLiteral("glyphs %1 outside %2").arg(describe(ink), describe(box.area));
    return {};
}

} // namespace

class TestScale : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void drawnAtScreenResolution();
    void noControlsOverlap();
    void framesDrawnWhereControlsStand_data();
    void framesDrawnWhereControlsStand();
    void captionFits_data();
    void captionFits();
    void numberFits_data();
    void numberFits();

private:
    QTemporaryDir m_home;
};

void TestScale::init()
{
    QVERIFY(m_home.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_home.path());
}

void TestScale::drawnAtScreenResolution()
{
    const qreal factor = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")).toDouble();
    Frm_Tarquelvimostan w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.devicePixelRatioF(), factor);
    // The window keeps its size in device-independent pixels and is painted
    // with one image pixel per device pixel, not magnified afterwards.
    QCOMPARE(w.size(), QSize(490, 331));
    const QImage image = w.grab().toImage();
    QCOMPARE(image.devicePixelRatio(), factor);
    QCOMPARE(image.size(), (QSizeF(490, 331) * factor).toSize());
}

void TestScale::noControlsOverlap()
{
    Frm_Tarquelvimostan w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QList<QWidget *> controls = w.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(controls.size(), 11);
    for (qsizetype i = 0; i < controls.size(); ++i) {
        QVERIFY2(w.rect().contains(controls[i]->geometry()), qPrintable(controls[i]->objectName()));
        for (qsizetype j = i + 1; j < controls.size(); ++j)
            QVERIFY2(!controls[i]->geometry().intersects(controls[j]->geometry()),
                     qPrintable(controls[i]->objectName() + QStringLiteral(" / ") + controls[j]->objectName()));
    }
}

void TestScale::framesDrawnWhereControlsStand_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : {"Txt_Log", "Cmd_Borrar", "txt_despacho", "Cmd_Salir", "txt_Origen", "txt_Destino",
                             "Cmd_Actualizar", "Cmd_BorrarIND"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestScale::framesDrawnWhereControlsStand()
{
    // In the window's picture at this scale, each framed control's left and
    // right edges are drawn at its position times the scale factor, with
    // plain background just outside: the layout kept its proportions.
    QFETCH(QString, name);
    Frm_Tarquelvimostan w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QImage image = w.grab().toImage();
    const qreal f = image.devicePixelRatio();
    const QRgb background = image.pixel(qFloor(5 * f), qFloor(5 * f));
    const QRect g = w.findChild<QWidget *>(name)->geometry();
    const int y = qFloor((g.top() + g.height() / 2.0) * f);
    // The device pixels that the control's first and last logical columns
    // cover, and the device column just outside each.
    const struct {
        int outside, from, to;
    } sides[] = {
        {qFloor(g.left() * f) - 1, qFloor(g.left() * f), qCeil((g.left() + 1) * f) - 1},
        {qCeil((g.left() + g.width()) * f), qFloor((g.left() + g.width() - 1) * f),
         qCeil((g.left() + g.width()) * f) - 1},
    };
    for (const auto &side : sides) {
        QCOMPARE(image.pixel(side.outside, y), background);
        bool framed = false;
        for (int x = side.from; x <= side.to; ++x)
            framed = framed || image.pixel(x, y) != background;
        // At a fractional factor Fusion's one-pixel frame line of the log
        // falls between device columns on the left and is not drawn at all.
        if (&side == &sides[0] && f != qFloor(f))
            QEXPECT_FAIL("Txt_Log", "the log's left frame line is lost at fractional factors", Continue);
        QVERIFY2(framed, qPrintable(QStringLiteral("no frame in device columns %1 to %2").arg(side.from).arg(side.to)));
    }
}

void TestScale::captionFits_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : {"Cmd_Borrar", "Cmd_Salir", "Cmd_BorrarIND", "Cmd_Actualizar", "Chk_VolverAProcesar",
                             "Lbl_Origen", "Lbl_Destino"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestScale::captionFits()
{
    QFETCH(QString, name);
    Frm_Tarquelvimostan w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QWidget *c = w.findChild<QWidget *>(name);
    QVERIFY(c);
    const QString caption = captionOf(c);
    QVERIFY(!caption.isEmpty());
    const QString why = whyNotFits(c, caption);
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void TestScale::numberFits_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("placeholder") << "#####@@@@######@";
    QTest::newRow("number") << "12345ABCD123456Z";
    // Characters 6 to 9 are free and case is kept: descenders too.
    QTest::newRow("descenders") << "12345gjpq123456y";
}

void TestScale::numberFits()
{
    QFETCH(QString, text);
    Frm_Tarquelvimostan w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto *despacho = w.findChild<QLineEdit *>(QStringLiteral("txt_despacho"));
    QVERIFY(despacho);
    despacho->setText(text);
    const QString why = whyNotFits(despacho, text);
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

QTEST_MAIN(TestScale)
#include "tst_scale.moc"
