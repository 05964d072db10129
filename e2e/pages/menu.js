// A page without `__kxMenu`, as the note windows are: its native menu keeps
// only the built-in items the program allows.
window.results = { done: true };
