// Word lists and tables of the Danish grammar, comma, structure and wording
// rules. Plain data; the rules live in styleGrammar.js and styleWording.js.

const words = (s) => s.trim().split(/\s+/);

// --- Grammar -----------------------------------------------------------------

export const MODAL_VERBS = words("kan kunne skal skulle vil ville må måtte bør burde tør turde gider gad");
export const PRESENT_PRONOUNS = words("jeg du han hun vi man");
export const INFINITIVE_OF = { har: "have", er: "være", gør: "gøre" };
export const PRESENT_OF = { have: "har", være: "er", gøre: "gør", vide: "ved" };
export const PAST_OF = { have: "havde", være: "var", gøre: "gjorde", vide: "vidste" };
export const ER_NOUNS_AFTER_AT = words(
  "lærer maler sælger køber læser skriver leder ejer spiller løber ryger bager tegner taler forsker kører hjælper vinder taber arbejder ønsker",
);
export const PRESENT_EXEMPT = ["få", "stille"];
export const INFINITIVE_EXEMPT_PRONOUNS = words("jeg du han hun vi man de den det der i");
export const DOUBLING_WORDS = words("og med en et at som af");
export const PAST_MARKERS = words("var blev fik gik kom så stod lå tog gav sagde kunne skulle ville måtte havde gjorde vidste burde");
export const BEFORE_DETERMINER = words(
  "i på til med for af om fra ved under over efter mod gennem uden hos og eller men end som",
);
export const PHRASE_END_AFTER = words(
  "i på til med for af om fra ved og eller men at som der er var har havde bliver blev kan skal vil nu her da når",
);
export const DEFINITE_DETERMINERS = words(
  "den det de denne dette disse min mit mine din dit dine sin sit sine vores jeres deres hans hendes",
);
export const NEVER_DEFINITE = ["ny", "fri"];
export const SPECIAL_DEFINITE = { enkelt: "enkelte" };
export const NOT_AGREEMENT_NOUNS = words("boykot match spand tidsfordriv alternativ kollektiv del standard race");

// --- Commas ------------------------------------------------------------------

export const CLAUSE_OPENERS = words("når hvis fordi selvom mens skønt medmindre eftersom idet");
export const COMMA_CONJUNCTIONS = words("hvis når fordi selvom");
export const SUBJECT_WORDS = words("jeg du han hun vi de man det den");
export const QUESTION_BEFORE_NAAR = words("der alle mange flere nogle få ingen hver begge andre ham hende dem os");
export const SAYING_VERBS = words(
  "siger sagde mener mente tror troede synes syntes fortæller fortalte skriver skrev viser viste oplyser oplyste " +
    "forklarer forklarede understreger påpeger vurderer håber håbede erkender frygter tænker føler vidste konkluderer anslår betyder",
);
export const CLAUSE_STARTERS = words(
  "jeg du han hun vi de man det den der i en et alle mange nogle nogen min mit mine din dit dine hans hendes vores jeres deres hver ingen flere",
);
export const CONJUNCTION_EXCLUDERS = words(
  "selv især kun netop også bare ikke og eller men for at som end lige navnlig specielt både mest altså så først sidst " +
    "allerede første andet tredje er var være været bliver blev hvad tænk fald mindst dels enten eksempel særligt særlig " +
    "fremfor det fordi hvis når selvom mens da skønt eftersom idet enkelt fremmest simpelthen primært hovedsageligt blot " +
    "delvis alene måske formentlig sandsynligvis alt",
);

// --- Sentence structure ------------------------------------------------------

export const FINITE_MODALS = words("kan kunne skal skulle vil ville må måtte bør burde");
export const COMMON_FINITE_VERBS = words(
  "var blev fik gik kom stod lå tog gav sagde havde gjorde vidste er har bliver får går gør ved ser står",
);
export const RELATIVE_WORDS = words("som der hvis hvor hvilket hvilken hvilke");
export const INSERTION_SUBJECTS = words("de den det dem alle mange nogle folk personer ingen enhver");
export const INSERTION_OPENERS = words(
  "når hvis fordi selvom mens da skønt medmindre eftersom idet efter før inden siden hvor hvad hvem hvorfor hvordan " +
    "hvilken hvilket at om men og eller for så derfor i på til med af fra ved under over mod gennem uden hos trods " +
    "ifølge blandt særligt særlig især fuldstændig ligesom også netop kun ikke allerede desuden derudover samtidig " +
    "alligevel dog endelig først nu her der som tilsvarende ligeledes dernæst herefter",
);

// --- Wording -----------------------------------------------------------------

/** Written as one word, should be two. */
export const TWO_WORDS = {
  igang: "i gang",
  idag: "i dag",
  igår: "i går",
  imorgen: "i morgen",
  iaften: "i aften",
  inat: "i nat",
  iforvejen: "i forvejen",
  ihvertfald: "i hvert fald",
  hvertfald: "hvert fald",
  ialtfald: "i alt fald",
  istedet: "i stedet",
  istedetfor: "i stedet for",
  iøvrigt: "i øvrigt",
  forøvrigt: "for øvrigt",
  ialt: "i alt",
  istand: "i stand",
  iorden: "i orden",
  iforhold: "i forhold",
  iløbet: "i løbet",
  iforbindelse: "i forbindelse",
  iøjeblikket: "i øjeblikket",
  ivejen: "i vejen",
  iflæng: "i flæng",
  tilsidst: "til sidst",
  tilstede: "til stede",
  tilgode: "til gode",
  tilfulde: "til fulde",
  tilbunds: "til bunds",
  tilsøs: "til søs",
  tilfods: "til fods",
  påny: "på ny",
  pågrund: "på grund",
  pånær: "på nær",
  påtværs: "på tværs",
  fuldtud: "fuldt ud",
  hvorlænge: "hvor længe",
  forsåvidt: "for så vidt",
  såvidt: "så vidt",
  overbord: "over bord",
};

/** Confusions and foreign abbreviations: [word, replacement, message]. */
export const CONFUSIONS = [
  ["standart", "standard", "En standart er en fane. Mente du »standard«?"],
  ["standarten", "standarden", "En standart er en fane. Mente du »standarden«?"],
  ["standarter", "standarder", "En standart er en fane. Mente du »standarder«?"],
  ["egenavn", "egennavn", "Navne som Jens og Aarhus er egennavne, med to n."],
  ["egenavne", "egennavne", "Navne som Jens og Aarhus er egennavne, med to n."],
  ["varetegn", "vartegn", "Det hedder »vartegn«."],
  ["varetegnet", "vartegnet", "Det hedder »vartegnet«."],
  ["skrællemand", "skraldemand", "Det hedder »skraldemand«."],
  ["skrællemænd", "skraldemænd", "Det hedder »skraldemænd«."],
  ["extra", "ekstra", "På dansk staves det »ekstra«."],
  ["incl", "inkl.", "På dansk forkortes inklusive »inkl.«"],
  ["excl", "ekskl.", "På dansk forkortes eksklusive »ekskl.«"],
  ["jvf", "jf.", "Jævnfør forkortes »jf.«"],
  ["feks", "f.eks.", "For eksempel forkortes »f.eks.« eller »fx«."],
];
export const FOREIGN_ABBREVIATIONS = ["incl", "excl", "jvf", "feks"];

export const TEN_PRONOUNS = words("jeg du han hun vi de man det der den");
export const AFTER_KUNDE = words("ikke godt også aldrig være have få se gøre blive komme gå tage sige nå bruge");
export const DIRECTIONS_BEFORE_AF = words("hen ned op frem tilbage nord syd øst vest");
export const WAYS_AFTER_AF = words(
  "vejen vejene stien gangen gaden gaderne trappen trapperne floden åen bakken skrænten gelænderet kysten sporet",
);
export const KENDE_FORMS = words("kende kender kendte");
export const POSSESSIVES_BEFORE_BESOEGSTID = words("sin sine deres vores hans hendes");
export const DOTTED_ABBREVIATIONS = ["dvs", "osv", "evt", "inkl", "ekskl", "pga", "mht", "iflg", "bl.a", "f.eks", "vedr"];
export const DOTTED_BEFORE_DIGIT = ["ca", "kl", "nr"];

/**
 * Paper words, "papirord": [group's plain word, [[form, plain word or null], ...]].
 */
export const PAPER_WORDS = [
  ["få", [["erholde", "få"], ["erholder", "får"], ["erholdes", "fås"], ["erholdt", null], ["erholdte", null]]],
  ["sende", [["fremsende", "sende"], ["fremsender", "sender"], ["fremsendes", "sendes"], ["fremsendt", "sendt"], ["fremsendte", "sendte"]]],
  ["sende", [["tilsende", "sende"], ["tilsender", "sender"], ["tilsendes", "sendes"], ["tilsendt", "sendt"], ["tilsendte", "sendte"]]],
  ["begynde", [["påbegynde", "begynde"], ["påbegynder", "begynder"], ["påbegyndes", "begyndes"], ["påbegyndt", "begyndt"], ["påbegyndte", "begyndte"]]],
  ["sætte i gang", [["iværksætte", "sætte i gang"], ["iværksættes", "sættes i gang"], ["iværksat", "sat i gang"], ["iværksatte", "satte i gang"]]],
  ["sørge for", [["foranledige", "sørge for"], ["foranlediger", "sørger for"], ["foranlediget", null], ["foranledigede", null]]],
  ["sige", [["tilkendegive", "sige"], ["tilkendegiver", "siger"], ["tilkendegav", "sagde"], ["tilkendegivet", "sagt"]]],
  ["bede om", [["anmode om", "bede om"], ["anmoder om", "beder om"], ["anmodede om", "bad om"], ["anmodet om", "bedt om"], ["anmodes om", "bedes om"]]],
  ["komme med", [["fremkomme med", "komme med"], ["fremkommer med", "kommer med"], ["fremkom med", "kom med"]]],
  ["søge om", [["ansøge om", "søge om"], ["ansøger om", "søger om"], ["ansøgte om", "søgte om"]]],
  ["findes", [["forefindes", "findes"], ["forefandtes", "fandtes"]]],
  ["skaffe", [["tilvejebringe", "skaffe"], ["tilvejebringer", "skaffer"], ["tilvejebringes", "skaffes"], ["tilvejebragt", "skaffet"], ["tilvejebragte", "skaffede"]]],
  ["regne med", [["påregne", "regne med"], ["påregner", "regner med"], ["påregnes", "regnes med"], ["påregnet", "regnet med"]]],
  ["skrive", [["affatte", "skrive"], ["affatter", "skriver"], ["affattet", "skrevet"], ["affattede", "skrev"]]],
  ["nødvendig", [["fornøden", "nødvendig"], ["fornødent", "nødvendigt"], ["fornødne", "nødvendige"]]],
  ["desuden", [["endvidere", "desuden"]]],
  ["også", [["tillige", "også"]]],
  ["om", [["hvorvidt", "om"]]],
  ["selvom", [["uagtet", "selvom"]]],
  ["før eller tidligere", [["forinden", null]]],
  ["fremover", [["fremadrettet", "fremover"]]],
  ["nævnte", [["førnævnte", "nævnte"], ["ovennævnte", "nævnte"]]],
  ["jeg", [["undertegnede", null]]],
  ["i dag", [["pr. dags dato", "i dag"], ["dags dato", "i dag"]]],
  ["efter", [["i henhold til", null], ["i medfør af", null]]],
  ["på grund af", [["henset til", "på grund af"]]],
  ["beløb", [["beløbsstørrelse", "beløb"], ["beløbsstørrelsen", "beløbet"]]],
  ["se", [["jævnfør", "se"]]],
  ["fra", [["med virkning fra", "fra"]]],
];

/** Heavy words, "papirord-2", in the same shape. */
export const HEAVY_WORDS = [
  ["få", [["modtage", "få"], ["modtager", null], ["modtages", "fås"], ["modtaget", "fået"], ["modtog", "fik"]]],
  ["fortælle", [["meddele", "fortælle"], ["meddeler", "fortæller"], ["meddeles", null], ["meddelt", "fortalt"], ["meddelte", "fortalte"]]],
  ["holde", [["afholde", "holde"], ["afholder", "holder"], ["afholdes", "holdes"], ["afholdt", "holdt"], ["afholdte", null]]],
  ["lave eller gøre", [["foretage", null], ["foretager", null], ["foretages", null], ["foretaget", null], ["foretog", null]]],
  ["svare på", [["besvare", "svare på"], ["besvarer", "svarer på"], ["besvares", null], ["besvaret", "svaret på"], ["besvarede", "svarede på"]]],
  ["også", [["ligeledes", "også"]]],
  ["blandt andet", [["herunder", "blandt andet"]]],
  ["og", [["samt", "og"]]],
];

/** Words of talking that "omkring" must not follow. */
export const TALKING_WORDS = words(
  "informere informerer informeret informerede snakke snakker snakkede tale taler talte spørgsmål spørgsmålet " +
    "spørgsmålene debat debatten dialog dialogen viden regler reglerne aftale aftalen drøftelse drøftelser drøftelserne " +
    "bekymring bekymringer usikkerhed usikkerheden enighed uenighed forvirring retningslinjer retningslinjerne information " +
    "informationen oplysninger diskussion diskussionen diskussioner snak snakken samtale samtalen spekulationer fortælling",
);
export const DISCUSSING_VERBS = words("diskutere diskuterer diskuteret diskuterede drøfte drøfter drøftet drøftede");
