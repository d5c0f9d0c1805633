// Writes a polygon layer with a hole and reads it back through shpio::shpio.
#include <shpio.h>

#include <cstdio>
#include <memory>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2)
        return 2;
    const std::string layer = std::string(argv[1]) + "/field";
    // Vertices 0 to 4 are the outer ring, clockwise, and 5 to 9 the hole, counter-clockwise; both
    // repeat their first vertex at the end. The area is 10 * 10 - 4 * 4 = 84, the value stored in
    // AREA.
    const double x[] = {0, 0, 10, 10, 0, 3, 7, 7, 3, 3};
    const double y[] = {0, 10, 10, 0, 0, 3, 3, 7, 7, 3};
    const int parts[] = {0, 5};

    SHPHandle hSHP = SHPCreate(layer.c_str(), SHPT_POLYGON);
    DBFHandle hDBF = DBFCreate(layer.c_str());
    if (hSHP == nullptr || hDBF == nullptr || DBFAddField(hDBF, "AREA", DBFT_DOUBLE, 12, 2) != 0)
        return 1;
    SHPObject *shape = SHPCreateObject(SHPT_POLYGON, -1, 2, parts, nullptr, 10, x, y, nullptr, nullptr);
    // A failure is only noted here and returned once both handles are closed; closing also has to
    // come before the layer is opened again for reading.
    const bool written = shape != nullptr && SHPWriteObject(hSHP, -1, shape) == 0 &&
                         DBFWriteDoubleAttribute(hDBF, 0, 0, 84.0) == 1;
    SHPDestroyObject(shape);
    SHPClose(hSHP);
    DBFClose(hDBF);
    if (!written)
        return 1;

    std::unique_ptr<SHPFile, void (*)(SHPHandle)> in(SHPOpen(layer.c_str(), "rb"), SHPClose);
    std::unique_ptr<DBFFile, void (*)(DBFHandle)> table(DBFOpen(layer.c_str(), "rb"), DBFClose);
    if (!in || !table)
        return 1;
    // Declared after in, so it is destroyed before the layer it was read from is closed.
    std::unique_ptr<SHPObject, void (*)(SHPObject *)> back(SHPReadObject(in.get(), 0), SHPDestroyObject);
    const bool ok = back && back->nParts == 2 && back->nVertices == 10 &&
                    DBFReadDoubleAttribute(table.get(), 0, 0) == 84.0;
    std::printf("c++ consumer: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
