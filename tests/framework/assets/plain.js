// A module named by address alone, as the product's own page names its modules.
window.plainModuleRan = true;
