// LWM2M object descriptions as the agent reads them from its XML folders,
// built from a few fields so that a test changes only what it is about.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct XmlItem {
  int id;
  std::string name;
  std::string operations;  // "R", "W", "RW", "E" or ""
  std::string type;        // "String", "Integer", ... or ""
  std::string instances = "Single";
  std::string mandatory = "Optional";
};

struct XmlObject {
  std::string objectId = "33300";
  std::string name = "Test Object";
  std::string instances = "Multiple";
  std::string mandatory = "Optional";
  std::string version;  // the whole LWM2MVersion element, "" for none
  std::string root = "LWM2M";
  int objects = 1;  // "Object" elements
  std::vector<XmlItem> items;
};

inline std::string xml_item(const XmlItem &i) {
  return "      <Item ID=\"" + std::to_string(i.id) + "\">\n        <Name>" + i.name + "</Name>\n        <Operations>" +
         i.operations + "</Operations>\n        <MultipleInstances>" + i.instances +
         "</MultipleInstances>\n        <Mandatory>" + i.mandatory + "</Mandatory>\n        <Type>" + i.type +
         "</Type>\n        <RangeEnumeration></RangeEnumeration>\n        <Units></Units>\n"
         "        <Description>&lt;" + i.name + "&gt;</Description>\n      </Item>\n";
}

inline std::string xml_description(const XmlObject &o) {
  std::string items;
  for (const XmlItem &i : o.items) items += xml_item(i);
  std::string object = "  <Object ObjectType=\"MODefinition\">\n    <Name>" + o.name +
                       "</Name>\n    <Description1>A test object</Description1>\n    <ObjectID>" + o.objectId +
                       "</ObjectID>\n    <ObjectURN>urn:oma:lwm2m:x:" + o.objectId + "</ObjectURN>\n" + o.version +
                       "    <MultipleInstances>" + o.instances + "</MultipleInstances>\n    <Mandatory>" +
                       o.mandatory + "</Mandatory>\n    <Resources>\n" + items +
                       "    </Resources>\n    <Description2></Description2>\n  </Object>\n";
  std::string all = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + o.root + ">\n";
  for (int i = 0; i < o.objects; i++) all += object;
  return all + "</" + o.root + ">\n";
}

// depth elements nested in one another under a root, closed or left open.
inline std::string xml_nested(int depth, bool closed = true, const std::string &root = "LWM2M") {
  std::string s = root.empty() ? "" : "<" + root + ">";
  for (int i = 0; i < depth; i++) s += "<e>";
  if (!closed) return s;
  for (int i = 0; i < depth; i++) s += "</e>";
  return root.empty() ? s : s + "</" + root + ">";
}

// The object the system tests define: a string (RW), an integer (RW), a
// read-only float and an executable resource.
inline XmlObject xml_test_object(const std::string &id = "33300") {
  XmlObject o;
  o.objectId = id;
  o.items = {{0, "Label", "RW", "String"},
             {1, "Counter", "RW", "Integer"},
             {2, "Reading", "R", "Float"},
             {3, "Reset", "E", ""}};
  return o;
}

}  // namespace testsupport
