"""Quick start: drive an Orvalith instance from Python.

Without the application installed, this starts the emulator that ships with raduviroda (set
ORVALITH_LOCATION to use a real installation instead), sends the demo table, opens a cockpit,
works with selections, reads the table back, saves the session and adds a toolbar button.

The emulator prints the address of its page, where all of this can be watched as it happens.
With --watch the instance stays open until Enter is pressed, so that the toolbar button can be
pressed on the page (or in the application); its callback prints here.
"""

import os
import sys
import tempfile
import threading

import raduviroda
import raduviroda.emulator

path = "" if os.environ.get("ORVALITH_LOCATION") else raduviroda.emulator.emulator_path()
orv = raduviroda.start_orvalith(path=path)
print(f"started {orv._productName} {orv._versionName} at "
      f"{orv._address.decode()}:{orv._port}")
watch = "--watch" in sys.argv[1:]
if path:
    print(f"watch it on its page: {orv.send_command('PageUrl')}")
    if watch:
        input("open the page, then press Enter here to go on ")

table = raduviroda.load_demo_data()  # photovoltaic and weather records
orv.send_data(table, mode="replace")
print(f"sent the demo table: {len(table)} rows, {len(table.columns)} columns")

orv.start_cockpit("Overview")
views = orv.get_view_properties()
print("views of the Overview cockpit:", ", ".join(views["Identifier"]))

# Focus the sunny records with high power, and keep them as a named condition.
sunny = ((table["weather"] == "sunny") & (table["ac_power_kw"] > 50)).fillna(False)
orv.set_selection(sunny.tolist(), description="sunny and productive", name="Productive")
focus = orv.get_selection()
productive = orv.get_condition("Productive")
print(f"records in the Focus: {sum(focus)}; in 'Productive': {sum(productive)}")

back = orv.get_data(limitToFocus=True)
print("the Focus read back as a DataFrame:")
print(back.head())
print(back.dtypes.to_string())

histogram = orv.get_view_data("Histogram")
print(f"histogram of the first numeric column: {len(histogram)} bins")

session = os.path.join(tempfile.mkdtemp(prefix="raduviroda-"), "quickstart.orvsession")
raduviroda.experimental.save_session(orv, session, "Embedded")
print(f"saved the session to {session} ({os.path.getsize(session)} bytes)")

pressed = threading.Event()


def show_focus(handle):
    focus = handle.get_selection()  # a callback may call any function of the module
    print(f"the button was pressed: {sum(focus)} of {len(focus)} records are in the Focus")
    pressed.set()


orv.add_toolbar_button(show_focus, orv, label="Focus size", icon="gtk-info",
                       tooltip="Print the size of the Focus")
if watch:
    input("press 'Focus size' on the page; Enter here closes the instance\n")
elif path:
    orv.send_command("ClickToolbarButton", "Focus size")  # the emulator's stand-in for a click
    pressed.wait(30)

orv.close()
print("closed the instance")
