// The word and phrase lists of the Danish style check's sentence, phrase and
// machine-trait rules. Every entry is lower case; the order of a list is the
// order in which its entries are matched. Pairs are [entry, plainer word].

export const CLICHES = [
  "i den forbindelse",
  "på nuværende tidspunkt",
  "det er vigtigt at understrege",
  "det er værd at bemærke",
  "når alt kommer til alt",
  "når dagen er omme",
  "for at gøre en lang historie kort",
  "det korte af det lange",
  "som bekendt",
  "sagen er den",
  "alt andet lige",
  "tænke ud af boksen",
  "løfte i flok",
  "lavthængende frugter",
  "i øjenhøjde",
  "gå forrest",
  "sætte fokus på",
  "spille en central rolle",
  "kun tiden vil vise",
  "ligge i kortene",
  "sende et signal",
  "på tegnebrættet",
  "rykke tættere på",
  "en kærkommen lejlighed",
  "med livet som indsats",
  "kaste lys over",
  "sætte tingene i perspektiv",
  "værdiskabende",
  "proaktiv",
  "helhedsorienteret",
  "brænder for",
];

export const FILLER_WORDS = [
  "faktisk",
  "egentlig",
  "sådan set",
  "på en måde",
  "på sin vis",
  "i og for sig",
  "virkelig",
  "temmelig",
  "som sagt",
  "en form for",
  "en slags",
  "i bund og grund",
  "sådan lidt",
];

export const WORDY_PHRASES = [
  ["med henblik på", "for at"],
  ["på baggrund af", "ud fra"],
  ["med hensyn til", "om"],
  ["i overensstemmelse med", "i tråd med"],
  ["med undtagelse af", "undtagen"],
  ["forud for", "før"],
  ["efterfølgende", "bagefter"],
  ["såfremt", "hvis"],
  ["vedrørende", "om"],
  ["angående", "om"],
  ["anvende", "bruge"],
  ["besidde", "have"],
  ["erhverve", "få"],
  ["bringe til ophør", "stoppe"],
  ["være af den opfattelse", "mene"],
  ["foretage en vurdering af", "vurdere"],
  ["i det tilfælde at", "hvis"],
  ["gøre brug af", "bruge"],
  ["have mulighed for at", "kunne"],
  ["være i stand til at", "kunne"],
  ["tage udgangspunkt i", "bygge på"],
  ["give anledning til", "føre til"],
  ["bringe i anvendelse", "bruge"],
];

export const TELLING_WORDS = [
  "utroligt",
  "utrolig",
  "fantastisk",
  "forfærdeligt",
  "forfærdelig",
  "chokerende",
  "rystende",
  "imponerende",
  "vildt",
  "helt vildt",
  "mega",
  "enormt",
  "vanvittigt",
  "grotesk",
  "hjerteskærende",
];

export const ATTRIBUTION_VERBS = [
  "understregede",
  "understreger",
  "påpegede",
  "påpeger",
  "indrømmede",
  "indrømmer",
  "hævdede",
  "hævder",
  "pointerede",
  "fastslog",
  "fastslår",
  "erklærede",
  "afslørede",
  "afslører",
  "betonede",
  "medgav",
  "vedgik",
];

export const VAGUE_QUANTITIES = [
  "en række",
  "adskillige",
  "utallige",
  "talrige",
  "masser af",
  "en stor del",
  "en del",
  "en håndfuld",
];

export const DEAD_METAPHORS = [
  "en tikkende bombe",
  "toppen af isbjerget",
  "kaste grus i maskineriet",
  "en varm kartoffel",
  "op ad bakke",
  "i medvind",
  "i modvind",
  "gå amok",
  "en storm i et glas vand",
  "en dråbe i havet",
  "bide i det sure æble",
  "stå med håret i postkassen",
  "tage tyren ved hornene",
  "lægge kortene på bordet",
  "en gordisk knude",
  "koste det hvide ud af øjnene",
  "på bar bund",
  "sætte tingene på spidsen",
];

export const FOREIGN_WORDS = [
  ["implementere", "indføre"],
  ["implementering", "indførelse"],
  ["facilitere", "understøtte"],
  ["mindset", "tankegang"],
  ["commitment", "engagement"],
  ["location", "sted"],
  ["update", "opdatering"],
  ["approach", "tilgang"],
  ["issue", "problem"],
];

// [entry, plainer word or null]
export const MACHINE_WORDS = [
  ["nøglen til", null],
  ["landskabet", null],
  ["kaste lys over", "vise"],
  ["muliggøre", "gøre mulig"],
  ["muliggør", "gør det muligt at"],
  ["holistisk", "helhedsorienteret"],
  ["banebrydende", null],
  ["transformere", "forandre"],
  ["gamechanger", null],
  ["vidner om", "viser"],
  ["spiller en central rolle", "er vigtig"],
  ["i hjertet af", "midt i"],
  ["forankre", null],
  ["favne", "rumme"],
  ["essentiel", "nødvendig"],
  ["essentielt", "nødvendigt"],
  ["fundamentalt set", null],
  ["i en verden hvor", null],
  ["i en verden, hvor", null],
  ["i en tid hvor", null],
  ["i en tid, hvor", null],
  ["endvidere", "desuden"],
  ["når alt kommer til alt", null],
  ["tænke ud af boksen", null],
  ["løfte i flok", null],
  ["i øjenhøjde", null],
  ["sætte fokus på", "se på"],
  ["værdiskabende", null],
  ["det er værd at bemærke, at", null],
  ["det er vigtigt at understrege, at", null],
  ["markerer et vendepunkt", null],
  ["i takt med at", "efterhånden som"],
];

export const VAGUE_SOURCES = [
  "eksperter mener",
  "eksperter peger på",
  "flere undersøgelser viser",
  "forskning viser",
  "studier viser",
  "det er almindeligt kendt",
  "mange mener",
  "man kan argumentere for",
  "det siges",
  "kritikere hævder",
  "iagttagere peger på",
];

// Abbreviations, without their last dot.
export const ABBREVIATIONS_NOT_ENDING = [
  "f.eks", "fx", "bl.a", "ca", "jf", "dvs", "pga", "kl", "pr", "mht", "evt", "hhv", "inkl", "ekskl", "ift",
  "iht", "ifm", "vedr", "stk", "nr", "s", "hr", "fr", "dr", "prof", "tlf", "mm", "cm", "km", "jan", "feb",
  "mar", "apr", "jun", "jul", "aug", "sep", "sept", "okt", "nov", "dec", "e.l", "o.l",
];

export const ABBREVIATIONS_MAY_END = ["kr", "mio", "mia", "mill", "pct", "osv", "mv", "m.m", "m.fl", "o.l", "e.l"];

export const NON_PARTICIPLES = [
  "det", "de", "at", "et", "mit", "dit", "sit", "noget", "intet", "alt", "hvad", "nødt", "ved", "til", "væk",
  "træt", "sent", "godt", "svært", "let", "slut", "stille", "klart", "mørkt", "lyst", "koldt", "varmt", "dyrt",
  "billigt", "stort", "småt", "hårdt", "tungt", "svagt", "stærkt", "sjovt", "nyt", "fast", "bedre", "værre",
  "større", "mindre", "længere", "kortere", "flere", "færre", "mere", "mest", "mindst", "glad", "ked", "syg",
  "rask", "vred", "bange", "sur", "klar", "færdig", "færdigt", "anderledes", "tilbage", "forkert", "rigtigt",
  "nødvendigt", "vigtigt", "muligt", "umuligt", "tydeligt", "nemt", "rart", "trist",
];

export const DEGREE_WORDS = ["mere", "mest", "meget", "så", "for", "helt", "lidt", "endnu", "ret", "ganske"];

export const DETERMINERS = [
  "en", "et", "den", "de", "det", "nogen", "ingen", "min", "din", "sin", "vores", "jeres", "deres", "hans", "hendes",
];

export const NEVER_REPEATED = [
  "og", "i", "på", "af", "det", "en", "at", "er", "som", "til", "med", "for", "den", "de", "har", "var", "et",
  "om", "vi", "kan", "man", "vil", "skal", "ikke", "men", "eller", "også", "kun", "mere", "flere", "over",
  "under", "mod", "ved", "fra", "ud", "op", "ind", "han", "hun", "der", "her", "nu", "så", "jeg", "du", "sig",
  "sin", "hans", "hendes", "deres", "denne", "dette", "disse", "hvor", "hvad", "hvem", "hvilken", "være",
  "blive", "have", "gøre", "skulle", "kunne", "ville", "måtte", "havde", "haft", "bliver", "blevet", "været",
  "andre", "anden", "andet", "mange", "meget", "mellem", "efter", "blandt", "omkring", "igennem", "gennem",
  "inden", "siden", "senere", "fordi", "hvordan", "hvorfor", "hvilke", "hvilket", "nogle", "nogen", "ingen",
  "alle", "selv", "samme", "sådan", "sådant", "hinanden", "både", "endnu", "stadig", "allerede", "netop",
  "måske", "derfor", "dermed", "således",
];
