// Register maps as CSV files: what spreadsheets in several locales write (quotes, line breaks
// in cells, byte-order marks, semicolons and decimal commas), the three address notations, every
// fault with its line, and the canonical export that reads back to the same bytes.

#include "maps/map_csv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/errors.hpp"

namespace tolvane::maps {
namespace {

// "name table address format" for each point.
std::vector<std::string> summary(const DeviceMap& map) {
  std::vector<std::string> lines;
  for (const Point& p : map.points) {
    // table_name turns the Table into its text, and the address is the zero-based number the point
    // holds after reading. So a test in 1-based or register notation compares converted numbers:
    // 40001 shows as "holding 0".
    lines.push_back(p.name + " " + std::string(table_name(p.table)) + " " + std::to_string(p.address) + " " + p.format);
  }
  return lines;
}

// Collects the messages of a MapFaults throw in the order the reader gives them. Any other
// exception, such as BadInput, is not caught here and fails the calling test. The notation is only
// the file's default; a notation column can override it row by row.
std::vector<std::string> fault_messages(std::string_view text, Notation notation = Notation::zero_based) {
  try {
    // The returned map is thrown away; only whether the read throws, and with which faults,
    // matters here.
    read_map_csv("m", text, notation);
  } catch (const MapFaults& e) {
    std::vector<std::string> messages;
    for (const Fault& fault : e.faults()) messages.push_back(fault.message);
    return messages;
  }
  // A file that is taken yields an empty list, so a case that expects faults then fails on the
  // comparison rather than passing silently.
  return {};
}

// Each case gives the file text, the default notation and the expected summaries. The cases show
// the defaults: without a format cell, register tables get u16 and coils or discrete get bool. A
// row's own notation cell beats the default, as "b,,40011,register" gives holding 10 in a
// zero-based file.
TEST(MapCsv, ReadsWhatSpreadsheetsWrite) {
  struct Case {
    std::string_view name;
    std::string text;
    Notation notation;
    std::vector<std::string> points;
  };
  // Register notation maps the digit to the table and subtracts 1: 30010 is inputs 9, and
  // six-digit 465536 is holding 65535. With a coils table, a bare 17 is read as 00017, that is
  // coils 16.
  const std::vector<Case> cases{
      {"comma, LF", "name,table,address,format\npv,holding,0,f32\nsp,holding,2,u16\n", Notation::zero_based,
       {"pv holding 0 f32", "sp holding 2 u16"}},
      {"CR LF, no last line end", "name,table,address\r\npv,inputs,5\r\nsp,inputs,6", Notation::zero_based,
       {"pv inputs 5 u16", "sp inputs 6 u16"}},
      {"a header alone", "name,table,address\r\n", Notation::zero_based, {}},
      {"byte-order mark", "\xEF\xBB\xBFname,table,address\npv,holding,1\n", Notation::zero_based, {"pv holding 1 u16"}},
      {"columns in any order and case", "Address,FORMAT,Name,Table\n7,S16,pv,Holding\n", Notation::zero_based,
       {"pv holding 7 s16"}},
      {"quoted cells", "\"name\",\"table\",\"address\"\n\"pv\",\"coils\",\"3\"\n", Notation::zero_based,
       {"pv coils 3 bool"}},
      {"empty rows and rows of empty cells skipped", "\nname,table,address,unit\n\npv,holding,0,\n,,,\n  \nsp,holding,1,V\n",
       Notation::zero_based, {"pv holding 0 u16", "sp holding 1 u16"}},
      {"a trailing column with no name and no cells", "name,table,address,\npv,holding,0,\n", Notation::zero_based,
       {"pv holding 0 u16"}},
      {"semicolons", "name;table;address;description\npv;holding;4;a, b\n", Notation::zero_based, {"pv holding 4 u16"}},
      {"every format",
       "name,table,address,format\n"
       "a,holding,0,u16\nb,holding,1,s16\nc,holding,2,hex\nd,holding,3,bin\ne,holding,4,ascii\nf,holding,5,u32\n"
       "g,holding,7,s32\nh,holding,9,f32\ni,holding,11,u64\nj,holding,15,s64\nk,holding,19,f64\nl,coils,0,bool\n"
       "m,discrete,0,\n",
       Notation::zero_based,
       {"a holding 0 u16", "b holding 1 s16", "c holding 2 hex", "d holding 3 bin", "e holding 4 ascii",
        "f holding 5 u32", "g holding 7 s32", "h holding 9 f32", "i holding 11 u64", "j holding 15 s64",
        "k holding 19 f64", "l coils 0 bool", "m discrete 0 bool"}},
      {"1-based numbers", "name,table,address\na,holding,1\nb,coils,65536\n", Notation::one_based,
       {"a holding 0 u16", "b coils 65535 bool"}},
      {"register notation, table from the digit",
       "name,address\nh,40001\nh6,400003\ni,30010\nd,10001\nc,00001\nlast,465536\n", Notation::register_number,
       {"h holding 0 u16", "h6 holding 2 u16", "i inputs 9 u16", "d discrete 0 bool", "c coils 0 bool",
        "last holding 65535 u16"}},
      {"register notation with a table that agrees", "name,table,address\nh,holding,40010\ni,inputs,300001\n",
       Notation::register_number, {"h holding 9 u16", "i inputs 0 u16"}},
      {"a coil's lost zeros", "name,table,address\nc1,coils,1\nc17,coils,17\nc9999,coils,9999\n",
       Notation::register_number, {"c1 coils 0 bool", "c17 coils 16 bool", "c9999 coils 9998 bool"}},
      {"a row's own notation", "name,table,address,notation\na,holding,0,\nb,,40011,register\nc,holding,21,1-BASED\n",
       Notation::zero_based, {"a holding 0 u16", "b holding 10 u16", "c holding 20 u16"}},
  };
  // Each case runs in its own try, so a throw reports that case's name and message and the loop
  // goes on to the later cases.
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(summary(read_map_csv("m", c.text, c.notation)), c.points) << c.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

// One row fills every column except notation, to check each cell's text reaches its field
// converted but not altered.
TEST(MapCsv, CellsKeepTheirText) {
  const std::string text =
      "name,table,address,format,order,scale,decimals,unit,description,access,low,high,enum,bits,initial\n"
      "pv,holding,0,u16,cdab,0.1,2,°C,\"Supply, \"\"main\"\"\nsecond line\",READ-WRITE,-10,1e3,0=off; 1=on,3=alarm,21.5\n";
  const DeviceMap map = read_map_csv("m", text);
  ASSERT_EQ(map.points.size(), 1U);
  const Point& p = map.points[0];
  // The byte order is upper-cased, so "cdab" in the file is stored as "CDAB".
  EXPECT_EQ(p.order, "CDAB");
  EXPECT_EQ(p.scale, 0.1);
  EXPECT_EQ(p.decimals, 2);
  EXPECT_EQ(p.unit, "°C");
  // Doubled quotes inside a quoted cell come back as single quotes, and the line break inside the
  // quotes is kept.
  EXPECT_EQ(p.description, "Supply, \"main\"\nsecond line");
  // "READ-WRITE" is matched regardless of case and sets writable.
  EXPECT_TRUE(p.writable);
  EXPECT_EQ(p.low, -10.0);
  // Exponent notation is accepted: 1e3 reads as 1000.
  EXPECT_EQ(p.high, 1000.0);
  // In a comma file the enum list is split at semicolons, and the blank after "0=off;" is dropped.
  EXPECT_EQ(p.value_names, (std::vector<NamedValue>{{0, "off"}, {1, "on"}}));
  EXPECT_EQ(p.bit_names, (std::vector<NamedValue>{{3, "alarm"}}));
  EXPECT_EQ(p.initial, 21.5);
  // The map's name is the first argument to read_map_csv, not anything in the file.
  EXPECT_EQ(map.name, "m");
}

// Semicolon files come from locales that write a decimal comma; a comma file cannot mean one.
TEST(MapCsv, DecimalCommasInSemicolonFiles) {
  // In the semicolon file, "0,1" and "-2,5" read as 0.1 and -2.5, yet "1.5" with a point is still
  // taken.
  const DeviceMap map = read_map_csv("m", "name;table;address;scale;low;high\npv;holding;0;0,1;-2,5;1.5\n");
  EXPECT_EQ(map.points[0].scale, 0.1);
  EXPECT_EQ(map.points[0].low, -2.5);
  EXPECT_EQ(map.points[0].high, 1.5);
  // In a comma file even a quoted "0,1" is refused, since a comma there cannot be a decimal mark.
  EXPECT_EQ(fault_messages("name,table,address,scale\npv,holding,0,\"0,1\"\n"),
            (std::vector<std::string>{"Line 2, scale: '0,1' is not a number."}));
  // "1,000,5" has two commas, so it is neither a decimal comma nor a number.
  EXPECT_EQ(fault_messages("name;table;address;scale\npv;holding;0;1,000,5\n"),
            (std::vector<std::string>{"Line 2, scale: '1,000,5' is not a number."}));
}

TEST(MapCsv, FaultsNameTheirLineAndColumn) {
  struct Case {
    std::string_view name;
    std::string text;
    Notation notation;
    std::vector<std::string> faults;
  };
  // Rows appended to this header end with the description cell, which lets cases put a multi-line
  // quoted cell last.
  const std::string header = "name,table,address,format,description\n";
  const std::vector<Case> cases{
      {"an unknown column; the rows are still read", "name,table,address,colour\npv,holding,0,red\nsp,holding,x,blue\n",
       Notation::zero_based,
       {"Line 1: 'colour' is not a column of a map; the columns are name, table, address, format, order, scale, "
        "decimals, unit, description, access, low, high, enum, bits, initial, notation.",
        "Line 3, address: 'x' is not a whole number."}},
      {"no address column", "name,table\npv,holding\n", Notation::zero_based,
       {"Line 1: the column 'address' is missing; a map needs at least name, table and address."}},
      {"no table column outside register notation", "name,address\npv,0\n", Notation::zero_based,
       {"Line 1: the column 'table' is missing; it may be left out only when the addresses are in register notation, "
        "such as 40001."}},
      {"a column twice", "name,table,address,Name\npv,holding,0,x\n", Notation::zero_based,
       {"Line 1: the column 'name' is there twice."}},
      {"a fault after line breaks in a quoted cell",
       header + "a,holding,0,u16,\"one\ntwo\nthree\"\nb,holding,1,float,\n", Notation::zero_based,
       {"Line 5, format: 'float' is not one of u16, s16, hex, bin, ascii, u32, s32, f32, u64, s64, f64."}},
      {"CR LF inside and between rows",
       "name,table,address,format,description\r\na,holding,0,u16,\"one\r\ntwo\"\r\n\r\nb,holding,1,float,\r\n",
       Notation::zero_based,
       {"Line 5, format: 'float' is not one of u16, s16, hex, bin, ascii, u32, s32, f32, u64, s64, f64."}},
      {"a table the digit disagrees with", "name,table,address\nt,inputs,40001\n", Notation::register_number,
       {"Line 2, address: 40001 is a holding register, but the table is inputs."}},
      {"a coil number is not a holding register", "name,table,address\nc,holding,00005\n", Notation::register_number,
       {"Line 2, address: 00005 is a coil, but the table is holding."}},
      {"lost zeros only for coils", "name,table,address\nh,holding,17\n", Notation::register_number,
       {"Line 2, address: 17 is not in register notation: give the table digit and the number, such as 40001 or "
        "400001 for holding address 0."}},
      {"register numbers count from 1", "name,address\nh,40000\n", Notation::register_number,
       {"Line 2, address: 40000 is not a register number: they count from 1, and 40001 is address 0."}},
      {"past the last register number", "name,address\nh,465537\n", Notation::register_number,
       {"Line 2, address: 465537 is past the last register number, 465536."}},
      {"no table digit", "name,address\nh,50001\n", Notation::register_number,
       {"Line 2, address: 50001 does not start with a table digit: 4 holding, 3 inputs, 1 discrete, 0 coils."}},
      {"too many digits", "name,address\nh,4000001\n", Notation::register_number,
       {"Line 2, address: 4000001 has too many digits for register notation: 40001 or 400001."}},
      {"not digits", "name,address\nh,4x001\n", Notation::register_number,
       {"Line 2, address: '4x001' is not a register number such as 40001 or 400001."}},
      {"a bad register number leaves the table unknown, not holding", "name,address,format\nc,7,bool\n",
       Notation::register_number,
       {"Line 2, address: 7 is not in register notation: give the table digit and the number, such as 40001 or "
        "400001 for holding address 0."}},
      {"1-based 0", "name,table,address\nh,holding,0\n", Notation::one_based,
       {"Line 2, address: 0 is outside 1 to 65536, the numbers counted from 1."}},
      {"0-based past the end", "name,table,address\nh,holding,70000\n", Notation::zero_based,
       {"Line 2, address: 70000 is outside 0 to 65535."}},
      {"no address", "name,table,address\nh,holding,\n", Notation::zero_based,
       {"Line 2, address: a point needs an address."}},
      {"no table", "name,table,address\nh,,3\n", Notation::zero_based,
       {"Line 2, table: a point needs a table: coils, discrete, holding or inputs."}},
      {"a table that is none", "name,table,address\nh,cells,3\n", Notation::zero_based,
       {"Line 2, table: 'cells' is not one of coils, discrete, holding, inputs."}},
      {"a notation that is none", "name,table,address,notation\nh,holding,3,modicon\n", Notation::zero_based,
       {"Line 2, notation: 'modicon' is not one of 0-based, 1-based, register."}},
      {"access, enum and decimals", "name,table,address,access,enum,decimals\nh,holding,3,rw,on,two\n",
       Notation::zero_based,
       {"Line 2, access: 'rw' is not one of read, read-write.",
        "Line 2, enum: 'on' is not a number and its name, such as 1=auto.", "Line 2, decimals: 'two' is not a whole number."}},
      {"a cell under no column", "name,table,address\nh,holding,3,extra\n", Notation::zero_based,
       {"Line 2: cell 4 ('extra') is under no column of the header."}},
      {"a list of names unquoted in a semicolon file", "name;table;address;enum\nh;holding;3;0=off;1=on\n",
       Notation::zero_based, {"Line 2: cell 5 ('1=on') is under no column of the header."}},
      {"a name defined twice", header + "pv,holding,0,,\nsp,holding,1,,\"a\nb\"\npv,holding,2,,\n", Notation::zero_based,
       {"Line 5: 'pv' is already defined on line 2."}},
      {"an overlap", header + "setpoint,holding,101,,\nflow,holding,100,u32,\n", Notation::zero_based,
       {"Line 3: holding 100-101 overlaps 'setpoint' (holding 101)."}},
      {"a stray quote after line breaks in a quoted cell", header + "a,holding,0,u16,\"x\ny\"\nb,holding,1,u16,ab\"c\n",
       Notation::zero_based,
       {"Line 4: a double quote stands where it cannot: a cell with quotes in it is put in quotes whole, each of its "
        "own quotes doubled (\"\")."}},
      {"a quoted cell never closed", header + "a,holding,0,u16,ok\nb,holding,1,u16,\"open\nand on\n",
       Notation::zero_based, {"Line 3: a quoted cell is not closed: the file ends inside it."}},
  };
  // The whole list is compared in order. A header fault does not stop the rows being read, and
  // faults from one row come in column order: access, then enum, then decimals.
  for (const Case& c : cases) {
    EXPECT_EQ(fault_messages(c.text, c.notation), c.faults) << c.name;
  }
}

// A fault keeps its line number and column name as separate fields, apart from its message text.
TEST(MapCsv, FaultsCarryLineAndColumnApart) {
  try {
    read_map_csv("m", "name,table,address,format\n\npv,holding,0,float\n");
    FAIL() << "the file was taken";
  } catch (const MapFaults& e) {
    ASSERT_EQ(e.faults().size(), 1U);
    EXPECT_EQ(e.faults()[0].line, 3);
    EXPECT_EQ(e.faults()[0].column, "format");
  }
}

// Sixty rows each carry one address fault, to check how many faults are kept against how many are
// counted.
TEST(MapCsv, SixtyFaultsListFifty) {
  std::string text = "name,table,address\n";
  for (int i = 0; i < 60; ++i) text += "p" + std::to_string(i) + ",holding,x\n";
  try {
    read_map_csv("m", text);
    FAIL() << "the file was taken";
  } catch (const MapFaults& e) {
    // At most 50 faults are kept, while total() still counts all 60.
    EXPECT_EQ(e.faults().size(), 50U);
    EXPECT_EQ(e.total(), 60U);
    // what() is the first fault's message alone.
    EXPECT_EQ(std::string(e.what()), "Line 2, address: 'x' is not a whole number.");
    EXPECT_EQ(e.faults().back().message, "Line 51, address: 'x' is not a whole number.");
  }
}

// Refusing the whole file throws BadInput, not MapFaults, and the test compares what() directly.
TEST(MapCsv, TextThatIsNoMapFileIsRefused) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases{
      {"empty", "", "The file is empty: a map's CSV starts with a header row naming its columns, such as "
                    "name,table,address,format."},
      {"blank lines only", "\r\n\n , \n", "The file is empty: a map's CSV starts with a header row naming its columns, "
                                          "such as name,table,address,format."},
      {"not UTF-8", "name,table,address\npv,holding,0\nt\xE9mp,holding,1\n",
       "Line 3 is not UTF-8 text: save the file as CSV UTF-8 and import it again."},
      {"too long", std::string(CSV_MAX_BYTES + 1, 'a'), "The file is larger than 8 MB, the most a map's CSV may hold."},
  };
  for (const Case& c : cases) {
    try {
      read_map_csv("m", c.text);
      ADD_FAILURE() << c.name << " was taken";
    } catch (const BadInput& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

// The points cover hard export cases: quotes, commas and CR LF in a description, leading and
// trailing blanks, non-ASCII units, the last coil address, and an f64 at 65532 filling the last
// four holding registers. Point b sets no table and takes the default.
DeviceMap every_column_map() {
  DeviceMap map{"plant", {}};
  Point a;
  a.name = "temp.pv";
  a.table = Table::inputs;
  a.address = 10;
  a.format = "s16";
  a.scale = 0.1;
  a.decimals = 1;
  a.unit = "°C";
  a.description = "Supply \"main\", measured at the inlet\r\nsecond line";
  a.low = -40.0;
  a.high = 125.5;
  a.initial = 21.5;
  map.points.push_back(a);
  Point b;
  b.name = "mode";
  b.address = 100;
  b.format = "u32";
  b.order = "DCBA";
  b.scale = 1e-05;
  b.description = "  leading and trailing blanks ";
  b.writable = true;
  b.value_names = {{0, "off"}, {1, "auto"}, {2, "manual, local"}};
  b.bit_names = {{0, "running"}, {31, "fault"}};
  map.points.push_back(b);
  Point c;
  c.name = "run";
  c.table = Table::coils;
  c.address = 65535;
  c.format = "bool";
  c.writable = true;
  c.unit = "µ";
  map.points.push_back(c);
  Point d;
  d.name = "energy";
  d.table = Table::holding;
  d.address = 65532;
  d.format = "f64";
  // Full-precision doubles, including the largest finite one, have to survive the text round trip
  // exactly.
  d.scale = -0.3333333333333333;
  d.high = 1.7976931348623157e308;
  map.points.push_back(d);
  return map;
}

// A default Point exports as holding, 0, u16, ABCD and read, with unset optional cells left empty.
// All fifteen columns are written in a fixed order, without notation, and every line ends in CR
// LF.
TEST(MapCsv, ExportIsCanonical) {
  DeviceMap map{"m", {}};
  Point p;
  p.name = "pv";
  p.scale = 0.1;
  p.description = "a, b";
  map.points.push_back(p);
  EXPECT_EQ(write_map_csv(map),
            "name,table,address,format,order,scale,decimals,unit,description,access,low,high,enum,bits,initial\r\n"
            "pv,holding,0,u16,ABCD,0.1,,,\"a, b\",read,,,,,\r\n");
}

TEST(MapCsv, ExportImportExportIsByteIdentical) {
  const DeviceMap map = every_column_map();
  const std::string first = write_map_csv(map);
  const DeviceMap back = read_map_csv("plant", first);
  // map_json compares every field of the map read back, not only the summary. The second export
  // must then match the first byte for byte.
  EXPECT_EQ(map_json(back), map_json(map));
  EXPECT_EQ(write_map_csv(back), first);
}

// The typed file has a byte-order mark, semicolons, capitalised headers, register numbers, a
// decimal comma and a quoted enum list containing semicolons.
TEST(MapCsv, AnImportedFileExportsToOneFormThatStays) {
  const std::string typed =
      "\xEF\xBB\xBFName;Table;Address;Scale;Unit;Description;Enum\r\n"
      "pv;inputs;30001;0,5;°C;\"Temp; \"\"outer\"\"\";\"0=cold;1=warm\"\r\n"
      "sp;holding;40003;;;;\r\n";
  const DeviceMap map = read_map_csv("m", typed, Notation::register_number);
  ASSERT_EQ(map.points.size(), 2U);
  EXPECT_EQ(map.points[0].value_names, (std::vector<NamedValue>{{0, "cold"}, {1, "warm"}}));
  EXPECT_EQ(map.points[0].description, "Temp; \"outer\"");
  EXPECT_EQ(map.points[0].scale, 0.5);
  const std::string first = write_map_csv(map);
  // The export writes zero-based addresses with commas, so it is re-read with the default
  // notation. Export, import and export again must reach the same bytes, which makes the canonical
  // form a fixed point.
  EXPECT_EQ(write_map_csv(read_map_csv("m", first)), first);
}

// These are the names the notation column accepts. An unknown name gives nullopt instead of
// throwing.
TEST(MapCsv, NotationNames) {
  EXPECT_EQ(notation_from("0-based"), Notation::zero_based);
  EXPECT_EQ(notation_from("1-based"), Notation::one_based);
  EXPECT_EQ(notation_from("register"), Notation::register_number);
  EXPECT_EQ(notation_from("modicon"), std::nullopt);
}

}  // namespace
}  // namespace tolvane::maps
