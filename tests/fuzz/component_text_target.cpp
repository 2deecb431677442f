// SPDX-License-Identifier: GPL-3.0-or-later
// The stored text form read into real components: one of every property kind, the playback
// component, and the convertor with its two binary format blocks. Whatever the text, loading
// either succeeds or raises the component library's own error, and what a component then
// stores loads again into a fresh one and stores the same text.
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "audio/soundconverter.h"
#include "audio/soundout.h"
#include "fuzz/targets.h"
#include "platform/acm/headers.h"
#include "platform/component.h"
#include "platform/event.h"
#include "platform/verbinding.h"

namespace vorela::fuzz {

namespace {

// Every kind of published property, a narrowing writer, default clauses and a binary property.
class TEveryKind : public TComponent {
public:
    using TComponent::TComponent;

    const PropertyTable& Properties() const override {
        using C = TEveryKind;
        static const PropertyTable table{
            prop::IntegerField<C, std::int32_t>("Count", &C::count),
            prop::Integer<C, std::uint8_t>("Level", &C::Level, &C::SetLevel, 7),
            prop::BooleanField<C>("Enabled", &C::enabled, true),
            prop::BooleanField<C>("Flag", &C::flag),
            prop::StringField<C>("Title", &C::title),
            prop::EnumerationField<C, Tverbinding>("Kind",
                                                   {VerbindingNames.begin(), VerbindingNames.end()},
                                                   &C::kind, Tverbinding::GSM610),
            prop::Event<C>("OnChange", &C::onChange),
            prop::Event<C>("OnTick", &C::onTick),
        };
        return table;
    }

    void DefineProperties(TFiler& filer) override {
        TComponent::DefineProperties(filer);
        filer.DefineBinaryProperty(
            "Blob",
            [this](TMemoryStream& s) {
                blob.resize(s.Size() - s.Position());
                s.Read(blob.data(), blob.size());
            },
            [this](TMemoryStream& s) { s.Write(blob.data(), blob.size()); }, !blob.empty());
    }

    std::uint8_t Level() const { return level; }
    void SetLevel(std::uint8_t value) { level = value; }

    std::int32_t count = 0;
    std::uint8_t level = 7;
    bool enabled = true;
    bool flag = false;
    AnsiString title;
    Tverbinding kind = Tverbinding::GSM610;
    TGeneralEvent onChange;
    TNotifyEvent onTick;
    std::vector<std::uint8_t> blob;
};

// The owner, as a form is: it publishes the handlers that stored event names refer to.
class TFuzzRoot : public TComponent {
public:
    TFuzzRoot() : TComponent(nullptr) {}

    std::any MethodAddress(const std::string& name) override {
        if (name == "RootChange") return TGeneralEvent::Handler([](TObject*, const AnsiString&) {});
        if (name == "RootTick") return TNotifyEvent::Handler([](TObject*) {});
        if (name == "RootPlayed")
            return TBufferPlayedEvent::Handler([](TObject*, wave::WAVEHDR*) {});
        return {};
    }
};

using Maker = std::function<TComponent*(TComponent* owner)>;

// A convertor loaded with any formats opens its stream over the real coders and closes it.
// Buffer sizes beyond a mebibyte are left alone: allocating what the stored value asks for is
// the owner's choice, not a fault.
std::string ExerciseConvertor(TACMConvertor& convertor) {
    if (convertor.InputBufferSize() > (1u << 20)) return {};
    try {
        convertor.SetActive(true);
        convertor.SetActive(false);
    } catch (const Exception&) {
        // Refused formats; a stream that failed after opening stays open, its handle kept.
    }
    if (convertor.Active()) return "convertor stayed active";
    if (convertor.StreamHandle()) acm::acmStreamClose(convertor.StreamHandle(), 0);
    return {};
}

std::string LoadStoreLoad(const Maker& make, const std::string& text) {
    TFuzzRoot root;
    TComponent* loaded = make(&root);
    try {
        LoadProperties(*loaded, text);
    } catch (const Exception&) {
        return {}; // refused with the library's own error: what the reader should do
    } catch (const std::exception& e) {
        return std::string("error of another kind: ") + e.what();
    }
    if (auto* convertor = dynamic_cast<TACMConvertor*>(loaded))
        if (std::string fault = ExerciseConvertor(*convertor); !fault.empty()) return fault;

    const std::string stored = StoreProperties(*loaded);
    TComponent* fresh = make(&root);
    try {
        LoadProperties(*fresh, stored);
    } catch (const std::exception& e) {
        return "stored text does not load: " + MessageOf(e) + "\n" + stored;
    }
    if (StoreProperties(*fresh) != stored)
        return "stored text loads into something else:\n" + stored;
    return {};
}

} // namespace

std::string FuzzComponentText(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    static const Maker makers[] = {
        [](TComponent* owner) -> TComponent* { return new TEveryKind(owner); },
        [](TComponent* owner) -> TComponent* { return new TACMOut(owner); },
        [](TComponent* owner) -> TComponent* { return new TACMConvertor(owner); },
    };
    for (const Maker& make : makers)
        if (std::string fault = LoadStoreLoad(make, text); !fault.empty()) return fault;
    return {};
}

} // namespace vorela::fuzz
