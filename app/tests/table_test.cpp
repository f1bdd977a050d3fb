// The model-bound table over stand-in models: its rows and their order, the
// refreshes from model threads, the verbs on menus, keys, clicks and
// checkboxes, and the log-out of every row.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QMenu>
#include <QPaintEngine>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <memory>
#include <set>
#include <thread>

#include "app_test.h"
#include "appdelegate.h"
#include "credwindow.h"
#include "glue.h"
#include "model_fakes.h"
#include "queues.h"
#include "tablecell.h"
#include "tableview.h"
#include "windows.h"
#include "zelk_alloc.h"
#include "zelk_class.h"

namespace kestrin::app::test {
namespace {

using ZELK::PSESVC::IGUIVerb_State_Default;
using ZELK::PSESVC::IGUIVerb_State_Disabled;
using ZELK::PSESVC::IGUIVerb_State_Enabled;
using ZELK::PSESVC::IGUIVerb_State_Hidden;

class TableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BeginGuiLoop();
        ZELKGLUE_SetHeadless(false);
        m_container = NewContainer();
        m_table = std::make_unique<TableView>();
        m_table->resize(400, 300);
        // The tester watches the model's signals and checks that rows, indexes and resets agree.
        // In Warning mode a broken rule is only printed and does not fail the test by itself, so
        // the output is worth reading after a change to the model.
        m_tester = std::make_unique<QAbstractItemModelTester>(m_table->tableModel(),
                                                              QAbstractItemModelTester::FailureReportingMode::Warning);
    }
    void TearDown() override
    {
        // Taken down from the observer inwards: the tester looks at the table's model, and the
        // table is registered with the container and the items. The table therefore goes while all
        // of these still exist, and the test's own references are given up after it.
        m_tester.reset();
        m_table.reset();
        for (FakeItem* item : m_items)
            item->Drop();
        m_container->Release();
    }

    // Makes an item that sorts by `key` and puts it into the container. The test's reference is
    // kept in m_items until TearDown, so the returned pointer stays good even after the container
    // has let the item go. With `notify` left false the container changes silently, which suits
    // filling it before Bind().
    FakeItem* Item(const std::string& key, bool notify = false)
    {
        FakeItem* item = NewItem(key);
        m_items.push_back(item);
        m_container->Add(static_cast<IGUIModelItem*>(item), notify);
        return item;
    }
    void Bind() { m_table->setContainerObject(static_cast<IGUIModelContainer*>(m_container)); }
    // Collects the rows in the order the table shows them, anew at each call, so a result kept
    // across a rebuild is out of date. The downcast is right only while the rows bound are
    // FakeItem objects; use rowItem directly in a test that binds another kind.
    std::vector<FakeItem*> Rows() const
    {
        std::vector<FakeItem*> rows;
        for (uint64_t i = 0; i < m_table->rows(); ++i)
            rows.push_back(static_cast<FakeItem*>(m_table->rowItem(i)));
        return rows;
    }
    // Waits for the verb log to hold `count` entries.
    static bool Logged(VerbLog& log, size_t count)
    {
        // At least `count` entries are enough, so one verb too many passes here. Tests that mean
        // an exact number wait a little longer and then check the log's size or contents.
        return PumpUntil([&] { return log.Ran().size() >= count; });
    }

    CComObject<FakeContainer>* m_container = nullptr;
    // The items made by Item(), one reference each. Items from a direct NewItem are not in here,
    // and the test that makes them must drop them itself.
    std::vector<FakeItem*> m_items;
    std::unique_ptr<TableView> m_table;
    std::unique_ptr<QAbstractItemModelTester> m_tester;
};

TEST_F(TableTest, RowsFollowSortKeysLaterEqualFirstAndLeaveNonItemsOut)
{
    FakeItem* first = Item("K2");
    FakeItem* second = Item("K1");
    CComObject<NotAnItem>* other = nullptr;
    CComObject<NotAnItem>::CreateInstance(&other);
    m_container->Add(static_cast<IGUIModel*>(other), false);
    FakeItem* third = Item("K2");
    Bind();
    // K1 sorts before both K2 rows, and of those two the one added later stands first: added as
    // K2, K1, K2, the rows are second, third, first. The object that is no item takes up no row
    // and leaves no gap in the indexes.
    EXPECT_EQ(Rows(), (std::vector<FakeItem*> {second, third, first}));
    EXPECT_EQ(m_table->tableModel()->rowCount(), 3);
    // The key of a registration tells a refresh what it is about: ~0 stands for the container as a
    // whole, any other value here is the row's index. A row registered under an old index would
    // redraw the wrong row.
    EXPECT_EQ(m_container->viewers.Keys(), std::vector<unsigned long> {~0UL});
    EXPECT_EQ(second->viewers.Keys(), std::vector<unsigned long> {0});
    EXPECT_EQ(third->viewers.Keys(), std::vector<unsigned long> {1});
    EXPECT_EQ(first->viewers.Keys(), std::vector<unsigned long> {2});

    // Binding the same container again changes nothing.
    QSignalSpy resets(m_table->tableModel(), &QAbstractItemModel::modelReset);
    // The spy was made after the first binding, so it counts only what this second call does. The
    // registration counts further down show that the table did not even unregister and register
    // again.
    Bind();
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(m_container->viewers.Registrations(), 1);
    EXPECT_EQ(first->viewers.Registrations(), 1);

    // Unbinding empties the table and leaves no callback behind.
    m_table->setContainerObject(nullptr);
    // Besides the rows, the registrations must be gone: one left behind would call into a table
    // that no longer follows these models.
    EXPECT_EQ(m_table->rows(), 0u);
    EXPECT_TRUE(m_container->viewers.Keys().empty());
    EXPECT_TRUE(first->viewers.Keys().empty());
    // An object that is no container leaves it unbound; so does a class that cannot be made.
    m_table->setContainerObject(static_cast<IGUIModel*>(other));
    EXPECT_EQ(m_table->rows(), 0u);
    m_table->setContainer("zelk.no.such.container");
    EXPECT_EQ(m_table->rows(), 0u);
}

TEST_F(TableTest, RowRefreshRedrawsOneRowContainerRefreshReRegistersRows)
{
    FakeItem* a = Item("A");
    FakeItem* c = Item("C");
    FakeItem* b = Item("B");
    Bind();
    QSignalSpy changed(m_table->tableModel(), &QAbstractItemModel::dataChanged);
    QSignalSpy resets(m_table->tableModel(), &QAbstractItemModel::modelReset);
    // The items were added as A, C, B but sort as A, B, C, so C is row 2. Its notification must
    // give one dataChanged from row 2 to row 2 and no reset, which would cost the view its
    // selection.
    c->viewers.Notify();
    ASSERT_TRUE(PumpUntil([&] { return changed.count() == 1; }));
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 2);
    EXPECT_EQ(changed.at(0).at(1).toModelIndex().row(), 2);
    EXPECT_EQ(resets.count(), 0);
    // A row refresh past the rows (queued before a shortening rebuild) does nothing.
    m_table->refreshCB(7);
    EXPECT_EQ(changed.count(), 1);

    // Removing "A" moves every row up one index.
    m_container->RemoveAt(0);
    // The container's own notification leads to a full rebuild, seen as one model reset. B moves
    // from row 1 to 0 and C from row 2 to 1, and both must be registered again under the new
    // index; otherwise C's next refresh would arrive as row 2, which is gone.
    ASSERT_TRUE(PumpUntil([&] { return resets.count() == 1; }));
    EXPECT_EQ(Rows(), (std::vector<FakeItem*> {b, c}));
    EXPECT_TRUE(a->viewers.Keys().empty());
    EXPECT_EQ(b->viewers.Keys(), std::vector<unsigned long> {0});
    EXPECT_EQ(c->viewers.Keys(), std::vector<unsigned long> {1});
    // Row 2 was C's index before the removal and is now the first one past the end, so this is the
    // closest case of a late refresh.
    m_table->refreshCB(2);
    EXPECT_EQ(changed.count(), 1);
}

// The texts are plain: markup shows as typed, and an item without text shows "".
TEST_F(TableTest, TextsArePlainAndMissingTextIsEmpty)
{
    FakeItem* marked = Item("A");
    marked->SetText("<b>Bold</b> & co");
    FakeItem* silent = Item("B");
    silent->hasText = false;
    Bind();
    TableModel* model = m_table->tableModel();
    // The text must come back character for character. Were it taken as rich text, a name with
    // markup in it could change how the row looks.
    EXPECT_EQ(model->data(model->index(0), Qt::DisplayRole).toString(), QStringLiteral("<b>Bold</b> & co"));
    EXPECT_EQ(model->data(model->index(1), Qt::DisplayRole).toString(), QString());
    EXPECT_FALSE(model->data(model->index(0), Qt::DecorationRole).value<QIcon>().isNull());
    // The height is checked twice: here as the model's hint, and below as what the view made of it
    // once shown and laid out.
    EXPECT_EQ(model->data(model->index(0), Qt::SizeHintRole).toSize().height(), 48);
    m_table->show();
    QTest::qWait(20);
    EXPECT_EQ(m_table->rowHeight(0), 48);
}

// Horizontal bands of ink right of the picture: the text lines drawn.
int TextLines(const QImage& image, int left)
{
    // Scans from top to bottom and counts each change from a line of pixels without ink to one
    // with ink: ink at heights 5 to 14 and 20 to 29 gives 2. Lines of text that touch or overlap
    // merge into one band. A text line needs a letter of full height, since a colon alone would
    // count as two bands.
    int bands = 0;
    bool inBand = false;
    for (int y = 0; y < image.height(); ++y) {
        bool ink = false;
        // One pixel darker than grey level 160 is enough, and the search of this pixel line ends
        // there. Paler edges from smoothed letters on the white ground are not counted.
        for (int x = left; x < image.width() && !ink; ++x)
            ink = qGray(image.pixel(x, y)) < 160;
        if (ink && !inBand)
            ++bands;
        inBand = ink;
    }
    return bands;
}

// Each line of a row's text is drawn on a line of its own, never run
// together with the next.
TEST_F(TableTest, EachLineOfARowsTextOnItsOwnLine)
{
    // The text, the height of the row it is drawn in, and the number of bands expected: a third
    // line needs the taller row.
    const struct {
        const char* text;
        int height;
        int lines;
    } table[] = {
        {"No Kerberos ticket is available.\nKerberos", TableCell::kRowHeight, 2},
        {"Alice", TableCell::kRowHeight, 1},
        {"Local server\nThe port is used.\nPort: 44300", TableCell::kLocalServerRowHeight, 3},
    };
    FakeItem* item = Item("A");
    Bind();
    m_table->show();
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        // No notification follows, because the delegate is called directly below and not through
        // the view. The test relies on the paint reading the item's text at that moment.
        item->SetText(row.text);
        // The option is filled by hand as the view would do it, but with the row at the origin, so
        // that it lands in the image wherever the table has placed it.
        QStyleOptionViewItem option;
        option.initFrom(m_table->viewport());
        option.widget = m_table.get();
        option.rect = QRect(0, 0, 400, row.height);
        option.font = m_table->font();
        option.fontMetrics = QFontMetrics(option.font);
        QImage image(400, row.height, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        m_table->itemDelegate()->paint(&painter, option, m_table->tableModel()->index(0));
        painter.end();
        // 8 + 32 + 8 is 48, so columns 48 to 399 are searched; dark pixels of the picture further
        // left would otherwise join the bands of the text.
        EXPECT_EQ(TextLines(image, 8 + 32 + 8), row.lines);
    }
}

// A paint device that keeps the texts drawn on it, each as the painter got
// it, and draws nothing.
class TextRecorder : public QPaintDevice {
public:
    // In the order drawn, one entry for each text item the engine receives. The test below takes
    // an entry for a line, which holds as long as a line reaches the painter in one piece.
    QStringList texts;

    QPaintEngine* paintEngine() const override { return &m_engine; }

protected:
    // The painter and the font code ask the device for its measures. 4000 pixels each way is far
    // more than a row needs, and 96 dots per inch with a pixel ratio of 1 keeps fonts at an
    // ordinary screen size.
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
        case PdmHeight:
            return 4000;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDepth:
            return 32;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            // Qt wants this one as the ratio times its fixed scale factor; for a ratio of 1 that
            // is the factor itself.
            return static_cast<int>(devicePixelRatioFScale());
        default:
            return 0;
        }
    }

private:
    class Engine : public QPaintEngine {
    public:
        // Claiming all features keeps QPainter from emulating what an engine lacks, for instance
        // by turning the drawing into paths or images, in which the text could no longer be read.
        explicit Engine(QStringList* texts) : QPaintEngine(AllFeatures), m_texts(texts) {}
        // QPainter does not become active on a device whose engine answers false here, and nothing
        // would be recorded.
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawPath(const QPainterPath&) override {}
        void drawTextItem(const QPointF&, const QTextItem& item) override { *m_texts << item.text(); }
        Type type() const override { return User; }

    private:
        QStringList* m_texts;
    };
    // Mutable because paintEngine() is const yet has to hand out a pointer through which the
    // painter changes the engine. The engine writes into `texts` of this same object.
    mutable Engine m_engine {&texts};
};

// A line wider than the row (why the local server cannot listen, then what
// to do) wraps at the row's width: every word of it is drawn, none cut
// short, the row grows by the lines it takes and brings up no tooltip; in
// a window wide enough for it, the row is the taller one of three lines.
TEST_F(TableTest, ALineWiderThanTheRowWrapsAndIsDrawnWhole)
{
    const QString message = QStringLiteral(
        "The local server's port 44300 is used by another program (perhaps another user's Kestrin); stop that "
        "program, or have this user's local-server certificate issued for another port.");
    FakeItem* item = Item("A");
    item->SetText("Local Server\n" + message.toStdString() + "\nPort: 44300");
    Bind();
    m_table->resize(420, 300);
    m_table->show();
    TableModel* model = m_table->tableModel();
    const int spacing = m_table->fontMetrics().lineSpacing();
    // The taller height covers three lines, so two line spacings more mean that the message alone
    // takes at least three lines. The wait is needed because the height depends on the column's
    // width, which is settled only after the table is shown.
    EXPECT_TRUE(PumpUntil([&] { return m_table->rowHeight(0) >= TableCell::kLocalServerRowHeight + 2 * spacing; }))
        << m_table->rowHeight(0);
    // What the row draws where the table shows it.
    const auto drawn = [&] {
        QStyleOptionViewItem option;
        option.initFrom(m_table->viewport());
        option.widget = m_table.get();
        // The rectangle is the one the table gave the row, not a made-up one, so the text wraps at
        // the same width and into the same height as on the screen.
        option.rect = m_table->visualRect(model->index(0));
        option.font = m_table->font();
        option.fontMetrics = QFontMetrics(option.font);
        TextRecorder recorder;
        QPainter painter(&recorder);
        m_table->itemDelegate()->paint(&painter, option, model->index(0));
        painter.end();
        return recorder.texts;
    };
    const QStringList lines = drawn();
    const std::string shown = lines.join(QLatin1Char('|')).toStdString();
    EXPECT_GT(lines.size(), 3) << shown;
    // Without the first and the last entry only the pieces of the message remain; of five entries
    // these are numbers 1 to 3. Joined by single spaces they must give the message again, so no
    // word is lost, shortened or split, and no piece keeps a blank at its end.
    EXPECT_EQ(lines.mid(1, lines.size() - 2).join(QLatin1Char(' ')).toStdString(), message.toStdString()) << shown;
    EXPECT_EQ(lines.first().toStdString(), "Local Server");
    EXPECT_EQ(lines.last().toStdString(), "Port: 44300");
    // Checks the height against the lines really drawn: with five of them the row needs the
    // three-line height and 5 - 3 = 2 spacings more. A smaller row would cut off the last lines.
    EXPECT_GE(m_table->rowHeight(0), TableCell::kLocalServerRowHeight + spacing * static_cast<int>(lines.size() - 3));
    const QPoint at = m_table->visualRect(model->index(0)).center();
    QHelpEvent help(QEvent::ToolTip, at, m_table->viewport()->mapToGlobal(at));
    // A tooltip still up from earlier would be mistaken for an answer to the event sent next.
    QToolTip::hideText();
    QApplication::sendEvent(m_table->viewport(), &help);
    EXPECT_FALSE(QToolTip::isVisible()) << QToolTip::text().toStdString();

    // Wide enough, the line fits, and the row is three lines high again;
    // narrower, it wraps once more.
    m_table->resize(m_table->fontMetrics().horizontalAdvance(message) + 200, 300);
    EXPECT_TRUE(PumpUntil([&] { return m_table->rowHeight(0) == TableCell::kLocalServerRowHeight; }))
        << m_table->rowHeight(0);
    EXPECT_EQ(drawn().join(QLatin1Char('|')).toStdString(), "Local Server|" + message.toStdString() + "|Port: 44300");
    m_table->resize(420, 300);
    EXPECT_TRUE(PumpUntil([&] { return m_table->rowHeight(0) > TableCell::kLocalServerRowHeight; }))
        << m_table->rowHeight(0);
}

// The local server's row is taller: it shows a line more.
TEST_F(TableTest, TheLocalServerRowIsTaller)
{
    Item("A");
    CComObject<FakeLocalServerItem>* server = nullptr;
    ASSERT_EQ(CComObject<FakeLocalServerItem>::CreateInstance(&server), S_OK);
    // This reference is the test's own. The object is not in m_items, so TearDown does not drop
    // it, and the last line of the test gives it back.
    server->AddRef();
    m_container->Add(static_cast<ZELK::PSESVC::IGUIModelLocalServer*>(server), false);
    Bind();
    TableModel* model = m_table->tableModel();
    ASSERT_EQ(model->rowCount(), 2);
    // The server was added after "A" but sorts before it, so it is row 0. That also shows the
    // height goes with the item and not with the position.
    EXPECT_EQ(model->data(model->index(0), Qt::SizeHintRole).toSize().height(), 58);
    EXPECT_EQ(model->data(model->index(1), Qt::SizeHintRole).toSize().height(), 48);
    m_table->show();
    QTest::qWait(20);
    EXPECT_EQ(m_table->rowHeight(0), 58);
    EXPECT_EQ(m_table->rowHeight(1), 48);
    // Unbound first, so that the table is no longer registered with the server's item when the
    // test gives up its reference.
    m_table->setContainerObject(nullptr);
    static_cast<ZELK::PSESVC::IGUIModelLocalServer*>(server)->Release();
}

// A profile's row that gains a third line (why its login failed) while shown
// grows to the taller height, else that line would be cut off, and further
// still for each line of a reason of several; losing the line, it shrinks
// back.
TEST_F(TableTest, ARowOfThreeLinesIsTaller)
{
    FakeItem* item = Item("A");
    item->SetText("Not logged in\nProfile (localhost)");
    Bind();
    m_table->show();
    // The low height has to be reached first; otherwise the growth below could not be told from a
    // row that was tall from the start.
    ASSERT_TRUE(PumpUntil([&] { return m_table->rowHeight(0) == TableCell::kRowHeight; }));
    item->SetText("Not logged in\nProfile (localhost)\nThe enrolment server cannot be reached.");
    // SetText alone tells the table nothing. The notification refreshes the row, and that refresh
    // must also have the view work out the height again, not just repaint.
    item->viewers.Notify();
    EXPECT_TRUE(PumpUntil([&] { return m_table->rowHeight(0) == TableCell::kLocalServerRowHeight; }))
        << m_table->rowHeight(0);
    // A reason of three lines of its own keeps them: the row grows by two.
    item->SetText("Not logged in\nProfile (localhost)\nThe server's certificate is not trusted.\u2028Server: "
                  "localhost\u2028If you trust this server, trust its CA.");
    item->viewers.Notify();
    // The two U+2028 separators break the reason into three lines without starting a new line of
    // the row's text. That makes 1 + 1 + 3 = 5 lines to draw, two more than the taller height
    // holds.
    const int taller = TableCell::kLocalServerRowHeight + 2 * m_table->fontMetrics().lineSpacing();
    EXPECT_TRUE(PumpUntil([&] { return m_table->rowHeight(0) == taller; })) << m_table->rowHeight(0);
    item->SetText("Logged in\nProfile (localhost)");
    item->viewers.Notify();
    EXPECT_TRUE(PumpUntil([&] { return m_table->rowHeight(0) == TableCell::kRowHeight; })) << m_table->rowHeight(0);
}

TEST_F(TableTest, ManyChangesFromAnotherThreadGiveFewRebuildsAndTheRightRows)
{
    Bind();
    QSignalSpy resets(m_table->tableModel(), &QAbstractItemModel::modelReset);
    std::vector<FakeItem*> made;
    // 7919 and 1000 have no common factor, so the remainders run through 0 to 999 once each, in
    // scattered order: 0, 919, 838 and so on. Adding 1000 gives all keys four digits, so that
    // their order as text is their order as numbers.
    for (int i = 0; i < 1000; ++i)
        made.push_back(NewItem("K" + std::to_string(1000 + (i * 7919) % 1000)));
    // The changes come from a second thread while this one runs the event loop, as they do when a
    // model changes on a worker.
    std::thread changer([&] {
        for (FakeItem* item : made)
            m_container->Add(static_cast<IGUIModelItem*>(item));
    });
    // Both conditions are needed: the rows must be complete, and a reset must have told the view
    // about them. The limit is raised to 30000 because a thousand insertions take longer than
    // usual under slow conditions.
    ASSERT_TRUE(PumpUntil([&] { return m_table->rows() == 1000 && resets.count() > 0; }, 30000));
    changer.join();
    // Handles refreshes that are still queued, so that they are counted too and the rows are
    // looked at in their final state.
    QApplication::processEvents();
    // One rebuild for each change would give about 1000 resets. Staying under half of that shows
    // that changes arriving close together share a rebuild; the exact number depends on timing.
    EXPECT_LT(resets.count(), 500);
    for (uint64_t i = 0; i < 1000; ++i) {
        EXPECT_EQ(Rows()[i]->sortKey, "K" + std::to_string(1000 + i));
        EXPECT_EQ(Rows()[i]->viewers.Keys(), std::vector<unsigned long> {i});
    }
    for (FakeItem* item : made)
        item->Drop();
}

// Run under the sanitizers: the refreshes keep coming while the table goes.
TEST_F(TableTest, TableDiesWhileAModelNotifies)
{
    FakeItem* a = Item("A");
    Item("B");
    for (int round = 0; round < 20; ++round) {
        // A table of its own for each round. The fixture's table stays unbound here, so the viewer
        // lists must be quite empty once this one is gone.
        auto table = std::make_unique<TableView>();
        table->setContainerObject(static_cast<IGUIModelContainer*>(m_container));
        std::atomic<bool> stop {false};
        std::thread notifier([&] {
            while (!stop) {
                m_container->viewers.Notify();
                a->viewers.Notify();
            }
        });
        QTest::qWait(5);
        // The order matters: the table is destroyed while the other thread still notifies, and
        // only then is that thread told to stop. The other way round nothing would be tested.
        table.reset();
        stop = true;
        notifier.join();
        // Refreshes queued before the table's end are delivered now, and none of them may touch
        // the destroyed table.
        QApplication::processEvents();
        EXPECT_TRUE(m_container->viewers.Keys().empty());
        EXPECT_TRUE(a->viewers.Keys().empty());
    }
}

TEST_F(TableTest, MenuLeavesHiddenOutGreysDisabledAndRunsBothLogouts)
{
    VerbLog log;
    FakeItem* row = Item("A");
    row->AddVerb("verb.login", IGUIVerb_State_Default, &log);
    row->AddVerb("verb.secret", IGUIVerb_State_Hidden, &log);
    row->AddVerb("verb.off", IGUIVerb_State_Disabled, &log);
    row->AddVerb("verb.logout", IGUIVerb_State_Enabled, &log, "first logout");
    row->AddVerb("verb.logout", IGUIVerb_State_Enabled, &log, "second logout");
    FakeItem* bare = Item("B");
    bare->hasVerbs = false;
    Item("C");
    Bind();

    std::unique_ptr<QMenu> menu(m_table->menuForRow(0));
    ASSERT_TRUE(menu);
    const QList<QAction*> entries = menu->actions();
    // Five verbs less the hidden one. The two log-outs keep separate entries although they share a
    // name.
    ASSERT_EQ(entries.size(), 4);
    EXPECT_EQ(entries[0]->text(), QStringLiteral("Do verb.login"));
    EXPECT_EQ(entries[1]->data().toString(), QStringLiteral("verb.off"));
    EXPECT_FALSE(entries[1]->isEnabled());
    EXPECT_TRUE(entries[2]->isEnabled());
    EXPECT_EQ(entries[2]->data().toString(), QStringLiteral("verb.logout"));
    // No menu at all, rather than an empty one, in three cases: row 1 has no verb list, row 2 has
    // an empty one, and row 3 lies past the end.
    EXPECT_EQ(m_table->menuForRow(1), nullptr);
    EXPECT_EQ(m_table->menuForRow(2), nullptr);
    EXPECT_EQ(m_table->menuForRow(3), nullptr);

    // Choosing the entry runs every verb of that name, in list order, even
    // when the rows changed since the menu was built.
    m_container->RemoveAt(0);
    QApplication::processEvents();
    // One entry is triggered, yet two verbs must run, since the choice goes by the verb's name.
    // Row 0 is "B" by now, so looking the row up again by its index would find no verb.
    entries[2]->trigger();
    ASSERT_TRUE(Logged(log, 2));
    QTest::qWait(50);
    const std::vector<std::string> ran = log.Ran();
    ASSERT_EQ(ran.size(), 2u);
    // Compared as a set, so this check holds whichever of the two writes to the log first.
    EXPECT_EQ(std::set<std::string>(ran.begin(), ran.end()), (std::set<std::string> {"first logout", "second logout"}));
}

TEST_F(TableTest, RightClickBelowTheRowsAndMenuKeyAtTheSelectedRow)
{
    FakeItem* row = Item("A");
    row->AddVerb("verb.login", IGUIVerb_State_Default);
    Bind();
    m_table->show();
    QTest::qWait(20);
    // With a single row, a height of 250 is well below it. The click must not fall back to the
    // nearest row.
    QContextMenuEvent below(QContextMenuEvent::Mouse, QPoint(20, 250),
                            m_table->viewport()->mapToGlobal(QPoint(20, 250)));
    QApplication::sendEvent(m_table->viewport(), &below);
    EXPECT_EQ(m_table->findChild<QMenu*>(QStringLiteral("rowMenu")), nullptr);

    // Nothing is selected yet, so the key has no row to open a menu for.
    QTest::keyClick(m_table.get(), Qt::Key_Menu);
    EXPECT_EQ(m_table->findChild<QMenu*>(QStringLiteral("rowMenu")), nullptr);
    m_table->selectRow(0);
    QTest::keyClick(m_table.get(), Qt::Key_Menu);
    QMenu* menu = m_table->findChild<QMenu*>(QStringLiteral("rowMenu"));
    // The menu is found after the key press has returned, so it has to be shown without blocking.
    // One opened with exec() would hold the test at the key press.
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->actions().size(), 1);
    menu->close();
}

TEST_F(TableTest, ReturnAndDoubleClickRunTheFirstDefaultVerbOnly)
{
    VerbLog log;
    FakeItem* alpha = Item("A");
    alpha->AddVerb("verb.one", IGUIVerb_State_Enabled, &log);
    alpha->AddVerb("verb.two", IGUIVerb_State_Hidden, &log);
    alpha->AddVerb("verb.three", IGUIVerb_State_Default, &log);
    alpha->AddVerb("verb.four", IGUIVerb_State_Default, &log);
    FakeItem* bravo = Item("B");
    bravo->SetText("bravo");
    bravo->AddVerb("verb.five", IGUIVerb_State_Enabled, &log);
    Bind();
    m_table->show();
    QTest::qWait(20);

    // No row is selected, so Return must run nothing. The short wait gives a verb started by
    // mistake the time to reach the log.
    QTest::keyClick(m_table.get(), Qt::Key_Return);
    QTest::qWait(50);
    EXPECT_TRUE(log.Ran().empty());
    m_table->selectRow(0);
    QTest::keyClick(m_table.get(), Qt::Key_Return);
    // "verb.three" is the first in the default state. The enabled verb ahead of it does not count,
    // and "verb.four", a second default, must not run as well.
    ASSERT_TRUE(Logged(log, 1));
    QTest::keyClick(m_table.get(), Qt::Key_Enter);
    ASSERT_TRUE(Logged(log, 2));
    // A letter goes to the table's own search, which selects the row that starts with it.
    QTest::keyClick(m_table.get(), Qt::Key_B);
    // The casts go through IGUIModelItem to name one path to the base, so that the pointers
    // compared are to the same base object.
    EXPECT_EQ(m_table->getSelectedObject(), static_cast<IGUIModel*>(static_cast<IGUIModelItem*>(bravo)));
    // "bravo" has an enabled verb but no default one, so Return does nothing. Had "verb.five" run,
    // it would show up in the list compared at the end.
    QTest::keyClick(m_table.get(), Qt::Key_Return);
    QTest::mouseDClick(m_table->viewport(), Qt::LeftButton, {},
                       m_table->visualRect(m_table->tableModel()->index(0)).center());
    ASSERT_TRUE(Logged(log, 3));
    QTest::mouseDClick(m_table->viewport(), Qt::LeftButton, {}, QPoint(20, 250));
    QTest::qWait(50);
    EXPECT_EQ(log.Ran(), (std::vector<std::string> {"A:verb.three", "A:verb.three", "A:verb.three"}));
}

TEST_F(TableTest, CheckboxRunsUseForAndReloadsOtherVerbsDoNot)
{
    VerbLog log;
    FakeItem* plain = Item("A");
    // Having the verb is not enough for a checkbox: this row lacks the apps that the other two
    // have, and so must neither show one nor react to a click at its place.
    plain->AddVerb("verb.usefor.qev", IGUIVerb_State_Enabled, &log);
    FakeItem* chosen = Item("B");
    chosen->hasApps = true;
    FakeItem* other = Item("C");
    other->hasApps = true;
    FakeVerb* useFor = chosen->AddVerb("verb.usefor.qev", IGUIVerb_State_Enabled, &log);
    // Acts like a choice of one among several: it switches its own row and clears the other. That
    // is why a single row's refresh would not do afterwards.
    useFor->action = [chosen, other](ZELK::PSESVC::ICredUI*) {
        chosen->selected = !chosen->selected;
        other->selected = false;
    };
    chosen->AddVerb("verb.login", IGUIVerb_State_Enabled, &log);
    Bind();
    m_table->show();
    QTest::qWait(20);
    TableModel* model = m_table->tableModel();
    EXPECT_FALSE(model->data(model->index(0), Qt::CheckStateRole).isValid());
    EXPECT_EQ(model->data(model->index(1), Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Unchecked);

    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    const QRect row = m_table->visualRect(model->index(1));
    QTest::mouseClick(m_table->viewport(), Qt::LeftButton, {}, TableCell::CheckboxRect(row).center());
    ASSERT_TRUE(PumpUntil([&] { return changed.count() == 1; }));
    // One dataChanged from row 0 to row 2 covers the whole table, so a row that lost its check is
    // drawn anew as well.
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 0);
    EXPECT_EQ(changed.at(0).at(1).toModelIndex().row(), 2);
    EXPECT_EQ(model->data(model->index(1), Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Checked);
    // The row without a checkbox takes no click there.
    QTest::mouseClick(m_table->viewport(), Qt::LeftButton, {},
                      TableCell::CheckboxRect(m_table->visualRect(model->index(0))).center());
    QTest::qWait(50);
    EXPECT_EQ(log.Ran().size(), 1u);

    // From the menu: "verb.usefor.qev" reloads, another verb does not.
    std::unique_ptr<QMenu> menu(m_table->menuForRow(1));
    menu->actions()[0]->trigger();
    ASSERT_TRUE(PumpUntil([&] { return changed.count() == 2; }));
    menu->actions()[1]->trigger();
    // The third entry, after the click and the menu's first choice. The pause that follows leaves
    // time for a reload that should not come.
    ASSERT_TRUE(Logged(log, 3));
    QTest::qWait(100);
    EXPECT_EQ(changed.count(), 2);
    // A stale tag does nothing.
    m_table->onCheckbox(9);
    QTest::qWait(50);
    EXPECT_EQ(log.Ran().size(), 3u);
}

// The checkbox tells assistive tools and the mouse what it does: the row is
// checkable, described by the checkbox's text, and the checkbox has it as
// its tooltip; a row without a checkbox has none of it.
TEST_F(TableTest, TheCheckboxSaysWhatItDoes)
{
    Item("A");
    FakeItem* chosen = Item("B");
    chosen->hasApps = true;
    Bind();
    m_table->show();
    TableModel* model = m_table->tableModel();
    // The text is looked up by its name in the resources, so they are loaded before it is asked
    // for.
    ZELKGLUE_LoadResources();
    const QString useFor = ZELKGLUE_GetText("MENU_USE_FOR_QEV");
    EXPECT_EQ(useFor, QStringLiteral("Use for Secure Connections"));
    EXPECT_FALSE(model->flags(model->index(0)).testFlag(Qt::ItemIsUserCheckable));
    EXPECT_FALSE(model->data(model->index(0), Qt::AccessibleDescriptionRole).isValid());
    EXPECT_TRUE(model->flags(model->index(1)).testFlag(Qt::ItemIsUserCheckable));
    EXPECT_EQ(model->data(model->index(1), Qt::AccessibleDescriptionRole).toString(), useFor);

    // The delegate's answer to a tooltip request at `at` in row `row`: the
    // tooltip shown, or none.
    const auto tooltipAt = [&](int row, const QPoint& at) {
        QStyleOptionViewItem option;
        option.rect = m_table->visualRect(model->index(row));
        QHelpEvent help(QEvent::ToolTip, at, m_table->viewport()->mapToGlobal(at));
        const bool shown = m_table->itemDelegate()->helpEvent(&help, m_table.get(), option, model->index(row));
        // QToolTip is shared by the whole program, so its text is read only if the delegate says
        // it showed one; otherwise a text from an earlier call could be taken for the answer.
        return shown ? QToolTip::text() : QString();
    };
    EXPECT_EQ(tooltipAt(1, TableCell::CheckboxRect(m_table->visualRect(model->index(1))).center()), useFor);
    // Four pixels in from the row's corner is still in the row but off the checkbox: the tooltip
    // belongs to the box, not to the row.
    EXPECT_EQ(tooltipAt(1, m_table->visualRect(model->index(1)).topLeft() + QPoint(4, 4)), QString());
    EXPECT_EQ(tooltipAt(0, TableCell::CheckboxRect(m_table->visualRect(model->index(0))).center()), QString());
}

TEST_F(TableTest, LogOutAllRunsSideBySideOrOneAfterAnother)
{
    // No container is bound yet, so both forms have no rows to log out and must simply return.
    m_table->onLogOutAll(true);
    m_table->onLogOutAll(false);

    VerbLog log;
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int most = 0;
    // Holds each log-out until two have been inside at once. The wait looks at `most`, which does
    // not fall again, so the second to wake still gets through after the first has left. Run one
    // after another, the first would wait out its ten seconds and `most` would stay at 1.
    auto meet = [&](ZELK::PSESVC::ICredUI*) {
        std::unique_lock<std::mutex> lock(mutex);
        most = std::max(most, ++running);
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return most >= 2; });
        --running;
    };
    FakeItem* a = Item("A");
    a->AddVerb("verb.logout", IGUIVerb_State_Enabled, &log)->action = meet;
    FakeItem* b = Item("B");
    b->AddVerb("verb.logout", IGUIVerb_State_Enabled, &log)->action = meet;
    FakeItem* c = Item("C");
    c->hasVerbs = false;
    Bind();
    m_table->onLogOutAll(true);
    ASSERT_TRUE(Logged(log, 2));
    EXPECT_EQ(most, 2);

    // The waiting form on the GUI thread: one after another, ended on return.
    most = 0;
    std::vector<std::string> order;
    auto alone = [&](ZELK::PSESVC::ICredUI*) {
        std::lock_guard<std::mutex> lock(mutex);
        most = std::max(most, ++running);
        --running;
    };
    // Replaces the verbs that wait for a partner: the item's reference to each is released before
    // its list is cleared. With them still in place, the waiting form below would stall.
    a->verbs[0]->Release();
    a->verbs.clear();
    b->verbs[0]->Release();
    b->verbs.clear();
    a->AddVerb("verb.logout", IGUIVerb_State_Enabled, &log, "a")->action = alone;
    b->AddVerb("verb.logout", IGUIVerb_State_Enabled, &log, "b")->action = alone;
    m_table->onLogOutAll(false);
    // Read without waiting, because this form returns only when the log-outs have ended. Two
    // entries are left from the first part, so the new ones are at 2 and 3, in row order.
    const std::vector<std::string> ran = log.Ran();
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_EQ(ran[2], "a");
    EXPECT_EQ(ran[3], "b");
    EXPECT_EQ(most, 1);
}

// Quit logs every profile out while the GUI loop still serves the log-out's
// prompt, which the user cancels.
TEST_F(TableTest, QuitWithAPromptingLogoutDoesNotHang)
{
    ZELK::PSESVC::IGUI* host = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelkgui", "zelk.gui", IID_IGUI, reinterpret_cast<void**>(&host)), S_OK);
    VerbLog log;
    FakeItem* row = Item("A");
    row->AddVerb("verb.logout", IGUIVerb_State_Enabled, &log)->action = [](ZELK::PSESVC::ICredUI* dialog) {
        ZELK::PSESVC::ICredUIAsk* field = nullptr;
        dialog->GuiGetAskObject(&field, ZELK::PSESVC::ICredUIAsk::ASK_PASSWORD, nullptr);
        dialog->GuiAsk(L"Password?", field, nullptr, nullptr, nullptr);
        if (field)
            field->Release();
    };
    // The main window's own table is used, not the fixture's, because that is the one quitting
    // works on.
    TableView* profiles = MainWindowController::get()->content()->tableView;
    profiles->setContainerObject(static_cast<IGUIModelContainer*>(m_container));
    QTimer answer;
    // Looks every 20 milliseconds whether the prompt is up and cancels it. The timer fires only
    // while the GUI loop turns, so if quitting blocked that loop, the prompt would stay open and
    // the test would hang.
    QObject::connect(&answer, &QTimer::timeout, [] {
        CredentialViewController* cred = CredentialWindowController::get()->content();
        if (cred->isVisible())
            QTest::mouseClick(cred->cancelButton, Qt::LeftButton);
    });
    answer.start(20);
    // Queued and not called at once, so that quitting starts from inside the loop that Run()
    // enters on the next line.
    QTimer::singleShot(0, [] { Quit(false); });
    EXPECT_EQ(host->Run(nullptr), S_OK);
    answer.stop();
    EXPECT_EQ(log.Ran().size(), 1u);
    // The windows went with the loop, and the profile table unregistered.
    EXPECT_TRUE(m_container->viewers.Keys().empty());
    EXPECT_TRUE(row->viewers.Keys().empty());
    // Run() has ended the loop, so it is begun again, as in SetUp, before the host is released and
    // the fixture taken down.
    BeginGuiLoop();
    host->Release();
}

TEST(RowArray, FailedGrowthKeepsTheRows)
{
    // Static so that the lambda can use it without a capture. The separate assignment resets it
    // when the test is repeated in one process, where the initializer does not run again.
    static int calls = 0;
    calls = 0;
    // The first request for memory is served and later ones fail. The first block has to hold 16
    // rows, so the seventeenth is the one that needs to grow and cannot.
    AuxRefArray<IGUIModelItem> rows(
        [](void* p, size_t size) -> void* { return ++calls > 1 ? nullptr : sec_realloc(p, size); });
    std::vector<FakeItem*> items;
    for (int i = 0; i < 17; ++i)
        items.push_back(NewItem("K" + std::to_string(i)));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(rows.Add(items[i]), S_OK);
    EXPECT_EQ(rows.Add(items[16]), E_OUTOFMEMORY);
    // A failed growth must leave the old block in use: the count stays at 16 and the last row can
    // still be read.
    EXPECT_EQ(rows.Count(), 16u);
    EXPECT_EQ(rows.At(15), static_cast<IGUIModelItem*>(items[15]));
    EXPECT_EQ(rows.Add(nullptr), S_FALSE);
    rows.Free();
    for (FakeItem* item : items)
        EXPECT_EQ(item->Drop(), 0);
}

}  // namespace
}  // namespace kestrin::app::test
