// The maker's web site: the one address the program opens for it, from the
// left panel's "Bygget af Morvela" and from the settings' about section.

export const MAKER_URL = "https://morvela.dk";

/** The address as the writer reads it: no scheme, no trailing slash. */
export const MAKER_LABEL = MAKER_URL.replace(/^https?:\/\//, "").replace(/\/$/, "");
