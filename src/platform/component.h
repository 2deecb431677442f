// SPDX-License-Identifier: GPL-3.0-or-later
// The component base: owner relation, published properties and their stored text form.
//
// A class publishes its properties as a table, in published order; that order is the order in
// which values are stored and, on loading, handed to the writers. Storing follows the base
// rules: an Integer, Boolean or enumeration without a default clause is always stored, one with
// a default clause only when it differs; a String only when it is not empty; an event only when
// assigned (by handler name). Binary properties that a class adds through DefineProperties
// follow the published ones and are stored as hex blocks.
//
// Text form, one property per line:
//   Remote_IP = '127.0.0.1'
//   Remote_Port = 8000
//   Auto_Answer = True
//   Connection = GSM610
//   OnCalled = Belmora1Called
//   ACMFormatIn = {81000000010001...}
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/object.h"
#include "platform/stream.h"

namespace vorela {

class TComponent;

enum class PropKind { Integer, Boolean, String, Enumeration, Event };

// Integer and enumeration ordinals as int32_t, Boolean as bool, String and event handler names
// as byte strings.
using PropValue = std::variant<std::int32_t, bool, AnsiString>;

struct PropertyInfo {
    std::string name;
    PropKind kind;
    // The default clause, as an ordinal (Boolean: 0 or 1). Without one the value is always stored.
    std::optional<std::int32_t> defaultValue;
    // Identifiers of an enumeration, by ordinal.
    std::vector<std::string> enumNames;
    std::function<PropValue(const TComponent&)> read;
    // The writer. For events, `root` resolves the handler name (see TComponent::MethodAddress).
    std::function<void(TComponent&, const PropValue&, TComponent* root)> write;
};

using PropertyTable = std::vector<PropertyInfo>;

// What a class declares in DefineProperties: binary properties with their own reader and writer.
class TFiler {
public:
    using Reader = std::function<void(TMemoryStream&)>;
    using Writer = std::function<void(TMemoryStream&)>;
    void DefineBinaryProperty(const std::string& name, Reader reader, Writer writer, bool hasData);

    struct Binary {
        std::string name;
        Reader reader;
        Writer writer;
        bool hasData;
    };
    const std::vector<Binary>& Binaries() const { return binaries_; }

private:
    std::vector<Binary> binaries_;
};

class TComponent : public TObject {
public:
    explicit TComponent(TComponent* owner);
    ~TComponent() override;

    TComponent* Owner() const { return owner_; }
    const std::vector<TComponent*>& Components() const { return components_; }

    std::string Name;

    // The published properties of the object's class, base class entries first.
    virtual const PropertyTable& Properties() const;
    virtual void DefineProperties(TFiler& filer);

    // The handler published under `name` by this component (a form's event handlers), wrapped
    // in std::any as the event's Handler type; an empty any when there is none.
    virtual std::any MethodAddress(const std::string& name);

    // Sets a published property through its writer, as loading does.
    void SetPropertyValue(const std::string& name, const PropValue& value,
                          TComponent* root = nullptr);

private:
    void InsertComponent(TComponent* child);
    void RemoveComponent(TComponent* child);

    TComponent* owner_;
    std::vector<TComponent*> components_;
};

// The stored text form of one component's properties.
std::string StoreProperties(TComponent& component);

// Hands each `Name = value` line to the named property's writer, in the order of the text.
// `root` resolves event handler names (defaults to the component's owner, else the component).
// Raises Exception for an unknown property or a malformed value.
void LoadProperties(TComponent& component, const std::string& text, TComponent* root = nullptr);

// Helpers that keep property tables short.
namespace prop {

template <class C, class T>
PropertyInfo Integer(std::string name, T (C::*getter)() const, void (C::*setter)(T),
                     std::optional<std::int32_t> def = std::nullopt) {
    return {std::move(name),
            PropKind::Integer,
            def,
            {},
            [getter](const TComponent& c) -> PropValue {
                return static_cast<std::int32_t>((static_cast<const C&>(c).*getter)());
            },
            [setter](TComponent& c, const PropValue& v, TComponent*) {
                (static_cast<C&>(c).*setter)(static_cast<T>(std::get<std::int32_t>(v)));
            }};
}

template <class C>
PropertyInfo Boolean(std::string name, bool (C::*getter)() const, void (C::*setter)(bool),
                     std::optional<bool> def = std::nullopt) {
    std::optional<std::int32_t> d;
    if (def) d = *def ? 1 : 0;
    return {
        std::move(name),
        PropKind::Boolean,
        d,
        {},
        [getter](const TComponent& c) -> PropValue { return (static_cast<const C&>(c).*getter)(); },
        [setter](TComponent& c, const PropValue& v, TComponent*) {
            (static_cast<C&>(c).*setter)(std::get<bool>(v));
        }};
}

template <class C>
PropertyInfo String(std::string name, AnsiString (C::*getter)() const,
                    void (C::*setter)(const AnsiString&)) {
    return {
        std::move(name),
        PropKind::String,
        std::nullopt,
        {},
        [getter](const TComponent& c) -> PropValue { return (static_cast<const C&>(c).*getter)(); },
        [setter](TComponent& c, const PropValue& v, TComponent*) {
            (static_cast<C&>(c).*setter)(std::get<AnsiString>(v));
        }};
}

template <class C, class E>
PropertyInfo Enumeration(std::string name, std::vector<std::string> names, E (C::*getter)() const,
                         void (C::*setter)(E), std::optional<E> def = std::nullopt) {
    std::optional<std::int32_t> d;
    if (def) d = static_cast<std::int32_t>(*def);
    return {std::move(name),
            PropKind::Enumeration,
            d,
            std::move(names),
            [getter](const TComponent& c) -> PropValue {
                return static_cast<std::int32_t>((static_cast<const C&>(c).*getter)());
            },
            [setter](TComponent& c, const PropValue& v, TComponent*) {
                (static_cast<C&>(c).*setter)(static_cast<E>(std::get<std::int32_t>(v)));
            }};
}

// Plain fields: the property reads and writes the member itself.
template <class C, class T>
PropertyInfo IntegerField(std::string name, T C::*member,
                          std::optional<std::int32_t> def = std::nullopt) {
    return {std::move(name),
            PropKind::Integer,
            def,
            {},
            [member](const TComponent& c) -> PropValue {
                return static_cast<std::int32_t>(static_cast<const C&>(c).*member);
            },
            [member](TComponent& c, const PropValue& v, TComponent*) {
                static_cast<C&>(c).*member = static_cast<T>(std::get<std::int32_t>(v));
            }};
}

template <class C>
PropertyInfo BooleanField(std::string name, bool C::*member,
                          std::optional<bool> def = std::nullopt) {
    std::optional<std::int32_t> d;
    if (def) d = *def ? 1 : 0;
    return {std::move(name),
            PropKind::Boolean,
            d,
            {},
            [member](const TComponent& c) -> PropValue { return static_cast<const C&>(c).*member; },
            [member](TComponent& c, const PropValue& v, TComponent*) {
                static_cast<C&>(c).*member = std::get<bool>(v);
            }};
}

template <class C> PropertyInfo StringField(std::string name, AnsiString C::*member) {
    return {std::move(name),
            PropKind::String,
            std::nullopt,
            {},
            [member](const TComponent& c) -> PropValue { return static_cast<const C&>(c).*member; },
            [member](TComponent& c, const PropValue& v, TComponent*) {
                static_cast<C&>(c).*member = std::get<AnsiString>(v);
            }};
}

template <class C, class E>
PropertyInfo EnumerationField(std::string name, std::vector<std::string> names, E C::*member,
                              std::optional<E> def = std::nullopt) {
    std::optional<std::int32_t> d;
    if (def) d = static_cast<std::int32_t>(*def);
    return {std::move(name),
            PropKind::Enumeration,
            d,
            std::move(names),
            [member](const TComponent& c) -> PropValue {
                return static_cast<std::int32_t>(static_cast<const C&>(c).*member);
            },
            [member](TComponent& c, const PropValue& v, TComponent*) {
                static_cast<C&>(c).*member = static_cast<E>(std::get<std::int32_t>(v));
            }};
}

// An event member of class C. Stored by handler name; loaded by asking the root for the handler.
template <class C, class Ev> PropertyInfo Event(std::string name, Ev C::*member) {
    return {name,
            PropKind::Event,
            std::nullopt,
            {},
            [member](const TComponent& c) -> PropValue {
                return AnsiString((static_cast<const C&>(c).*member).HandlerName());
            },
            [member, name](TComponent& c, const PropValue& v, TComponent* root) {
                const auto& handlerName = std::get<AnsiString>(v);
                std::any found = root ? root->MethodAddress(handlerName) : std::any{};
                const auto* handler = std::any_cast<typename Ev::Handler>(&found);
                if (!handler)
                    throw Exception("Invalid property value: no handler " + handlerName + " for " +
                                    name);
                static_cast<C&>(c).*member = Ev(*handler, handlerName);
            }};
}

} // namespace prop

} // namespace vorela
