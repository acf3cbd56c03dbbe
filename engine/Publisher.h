#pragma once

#include <QObject>

#include <functional>

namespace zv {

// A published value as a binding sees it: its current value, and a way to hear of every
// assignment. Made from a QObject's getter and change signal with makePublisher().
template <class T>
struct Publisher {
  std::function<T()> current;
  // Calls `changed` on `receiver`'s thread after every assignment, for as long as both exist.
  std::function<void(QObject* receiver, std::function<void()> changed)> subscribe;
};

template <class Obj, class T, class Signal>
Publisher<T> makePublisher(Obj* source, T (Obj::*getter)() const, Signal changed) {
  return {[source, getter] { return (source->*getter)(); },
          [source, changed](QObject* receiver, std::function<void()> f) {
            QObject::connect(source, changed, receiver, std::move(f));
          }};
}

}  // namespace zv
