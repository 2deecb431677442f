// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "platform/component.h"
#include "platform/event.h"

namespace vorela {
namespace {

// The numeric order must match the name list given to prop::Enumeration in Properties(): Blue is 2
// and is stored as the third name.
enum class Colour : std::uint8_t { Red, Green, Blue };

// A component with one property of every kind, and a binary property of its own.
class Sample : public TComponent {
public:
    explicit Sample(TComponent* owner) : TComponent(owner) {}

    std::int32_t Count() const { return count_; }
    // Each setter also logs its name, so a test can see which writers the loader called and in
    // what order.
    void SetCount(std::int32_t v) {
        count_ = v;
        writes.push_back("Count");
    }
    std::int32_t Port() const { return port_; }
    void SetPort(std::int32_t v) {
        port_ = v;
        writes.push_back("Port");
    }
    bool Flag() const { return flag_; }
    void SetFlag(bool v) {
        flag_ = v;
        writes.push_back("Flag");
    }
    AnsiString Text() const { return text_; }
    void SetText(const AnsiString& v) {
        text_ = v;
        writes.push_back("Text");
    }
    Colour Tint() const { return tint_; }
    void SetTint(Colour v) {
        tint_ = v;
        writes.push_back("Tint");
    }
    TGeneralEvent OnSay;
    std::vector<std::uint8_t> blob{1, 2, 3};
    std::vector<std::string> writes;

    // One static table serves every Sample, so its entries hold member pointers and never a
    // particular object. Its order is also the order of the stored lines.
    const PropertyTable& Properties() const override {
        // Count is given no default and is therefore stored even at 0. Port is left out while it
        // equals 8000.
        static const PropertyTable table{
            prop::Integer<Sample, std::int32_t>("Count", &Sample::Count, &Sample::SetCount),
            prop::Integer<Sample, std::int32_t>("Port", &Sample::Port, &Sample::SetPort, 8000),
            prop::Boolean<Sample>("Flag", &Sample::Flag, &Sample::SetFlag, false),
            prop::String<Sample>("Text", &Sample::Text, &Sample::SetText),
            prop::Enumeration<Sample, Colour>("Tint", {"Red", "Green", "Blue"}, &Sample::Tint,
                                              &Sample::SetTint, Colour::Green),
            prop::Event<Sample>("OnSay", &Sample::OnSay),
        };
        return table;
    }
    void DefineProperties(TFiler& filer) override {
        filer.DefineBinaryProperty(
            "Blob",
            [this](TMemoryStream& s) {
                // Sizing to the stream first lets a loaded value replace a longer one: {FF00}
                // turns the initial three bytes into two.
                blob.assign(s.Size(), 0);
                s.Read(blob.data(), blob.size());
            },
            [this](TMemoryStream& s) { s.Write(blob.data(), blob.size()); }, true);
    }

private:
    // These initial values must agree with the defaults in the table, or a fresh Sample would
    // store extra lines.
    std::int32_t count_ = 0, port_ = 8000;
    bool flag_ = false;
    AnsiString text_;
    Colour tint_ = Colour::Green;
};

class Form : public TComponent {
public:
    using TComponent::TComponent;
    std::vector<AnsiString> said;
    // Turns a stored handler name into something callable when a component owned by this form is
    // loaded. An unknown name yields an empty std::any. The handler captures this, so the form
    // must outlive its use.
    std::any MethodAddress(const std::string& name) override {
        if (name == "FormSaid")
            return TGeneralEvent::Handler(
                [this](TObject*, const AnsiString& t) { said.push_back(t); });
        return {};
    }
};

TEST(Component, StoresOnlyWhatTheRulesSay) {
    Sample s(nullptr);
    // Defaults everywhere: the integer without a default clause and the binary are still stored.
    EXPECT_EQ(StoreProperties(s), "Count = 0\nBlob = {010203}\n");

    s.SetPort(8001);
    s.SetFlag(true);
    // Five bytes: the quote is doubled inside the quoted part, and byte 1 falls outside it as #1.
    s.SetText(std::string("it's\x01", 5));
    s.SetTint(Colour::Blue);
    // A lambda has no name of its own, so the second argument supplies the text that is stored.
    s.OnSay = TGeneralEvent([](TObject*, const AnsiString&) {}, "FormSaid");
    EXPECT_EQ(StoreProperties(s), "Count = 0\nPort = 8001\nFlag = True\nText = 'it''s'#1\n"
                                  "Tint = Blue\nOnSay = FormSaid\nBlob = {010203}\n");
}

TEST(Component, LoadingHandsValuesToTheWritersInOrder) {
    Form form(nullptr);
    // The form owns the sample and deletes it, and its MethodAddress resolves FormSaid.
    auto* s = new Sample(&form);
    LoadProperties(*s, "Text = 'a'#0'b'\nPort = 9\nCount = -4\nTint = Red\nOnSay = FormSaid\n"
                       "Flag = True\nBlob = {FF00}\n");
    // The order is that of the text, not of the table. OnSay and Blob have no logging setter, so
    // they are absent here.
    EXPECT_EQ(s->writes, (std::vector<std::string>{"Text", "Port", "Count", "Tint", "Flag"}));
    // The explicit length keeps the zero byte, which would otherwise end the string after "a".
    EXPECT_EQ(s->Text(), std::string("a\0b", 3));
    EXPECT_EQ(s->Port(), 9);
    EXPECT_EQ(s->Count(), -4);
    EXPECT_EQ(s->Tint(), Colour::Red);
    EXPECT_TRUE(s->Flag());
    EXPECT_EQ(s->blob, (std::vector<std::uint8_t>{0xFF, 0x00}));
    ASSERT_TRUE(s->OnSay.Assigned());
    s->OnSay(s, "hello");
    EXPECT_EQ(form.said, std::vector<AnsiString>{"hello"});
}

TEST(Component, StoreThenLoadRoundTrips) {
    Sample a(nullptr), b(nullptr);
    a.SetText(std::string("\x7f''\xff x", 6));
    // Written as a subtraction because 2147483648 does not fit a 32-bit int; the result is the
    // lowest value Count can hold.
    a.SetCount(-2147483647 - 1);
    a.SetTint(Colour::Red);
    a.blob = {9, 8, 7, 6};
    LoadProperties(b, StoreProperties(a));
    EXPECT_EQ(b.Text(), a.Text());
    EXPECT_EQ(b.Count(), a.Count());
    EXPECT_EQ(b.Tint(), Colour::Red);
    EXPECT_EQ(b.blob, a.blob);
}

TEST(Component, MalformedStoredValuesAreRefused) {
    for (const char* text :
         {"Nope = 1", "Count = 1x", "Flag = yes", "Text = 'open", "Text = bare", "Tint = Purple",
          "Blob = {ABC}", "Blob = 12", "OnSay = Missing", "Count"}) {
        // A fresh pair for each text keeps a partly loaded value from reaching the next case. This
        // form knows only FormSaid, so Missing cannot be resolved.
        Form form(nullptr);
        auto* s = new Sample(&form);
        EXPECT_THROW(LoadProperties(*s, text), Exception) << text;
    }
}

TEST(Component, OwnerDestroysWhatItOwns) {
    // Static because a local struct's members cannot use an automatic variable of the enclosing
    // function.
    static int alive = 0;
    struct Counted : TComponent {
        explicit Counted(TComponent* o) : TComponent(o) { ++alive; }
        ~Counted() override { --alive; }
    };
    {
        TComponent owner(nullptr);
        new Counted(&owner);
        auto* second = new Counted(&owner);
        EXPECT_EQ(owner.Components().size(), 2u);
        // If the deleted child stayed listed, the owner's destructor would delete it a second
        // time.
        delete second; // leaves its owner's list
        EXPECT_EQ(owner.Components().size(), 1u);
        EXPECT_EQ(alive, 1);
    }
    EXPECT_EQ(alive, 0);
}

} // namespace
} // namespace vorela
