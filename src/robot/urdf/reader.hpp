// The URDF reader: turns the text of a URDF document into a RobotDescription.
//
// The root element's `link`, `joint` and `material` children are read in that order (each group in document
// order); every other child of the root is dropped unread. Inside a `link`, `visual` and `inertial` children
// are read in document order, then the `collision` children; other children are dropped unread. Attributes of
// an element are read before its children. A field given twice fails when its second occurrence is read; a
// missing required field fails once the whole element has been read.
//
// Failures are `Urdf` errors whose text is shown after "failed to parse URDF: ": the XML parser's texts for a
// document that is not well-formed ("Parse error; Line: 3, Column: 7, Reason: ...", "Elements not properly
// nested", "No elements found"), and "custom: ..." for a well-formed document that is not a URDF robot
// ("custom: missing field `name`", "custom: duplicate field `origin`", "custom: unknown variant ...",
// "custom: invalid float literal", "custom: Wrong vector element count, ...").
//
// Running out of memory while parsing throws std::bad_alloc, as any allocation of the engine does.
//
// The text may hold any bytes (callers loading files validate UTF-8 first). Entities other than the XML
// built-ins and character references are never expanded, nothing is fetched, and the depth of the document
// does not deepen the reader's stack.
#pragma once

#include <string_view>

#include "robot/errors.hpp"
#include "robot/urdf/description.hpp"

namespace morvek::urdf {

Result<RobotDescription> read_urdf(std::string_view text);

}  // namespace morvek::urdf
